// The AutoPlay refusal message let through the message filter of an elevated updater: a whole
// run of the updater (an up-to-date game, so it ends at check h with exit code 0) with the
// system's optional functions stood in for through SetSystemFunctionFinder.
#include "app/autoplay_filter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_updater.h"
#include "app/system_library.h"
#include "core/run_log.h"
#include "core/updater_state.h"

namespace {

constexpr char kGameKey[] = "SOFTWARE\\VORNAK GAMES\\The Tilv 2";
// Posted to the thread before the run: the run's first pump takes it off the queue.
constexpr UINT kMarker = WM_APP + 29;

// What the stand-in for ChangeWindowMessageFilter saw when the run called it.
struct FilterCall {
  UINT message;
  DWORD flag;
  UINT registered;       // autoPlayMessage at that moment
  bool mainWindowThere;  // the main window existed
  bool nothingPumped;    // the marker was still queued: no message had been dispatched yet
};
std::vector<FilterCall> gCalls;
std::vector<std::string> gAsked;  // "module!function" of every optional function asked for

BOOL WINAPI StandInFilter(UINT message, DWORD flag) {
  MSG marker;
  const bool queued = PeekMessageA(&marker, nullptr, kMarker, kMarker, PM_NOREMOVE) != 0;
  gCalls.push_back(
      {message, flag, gState.autoPlayMessage, IsWindow(gState.mainWindow) != 0, queued});
  return TRUE;
}

FARPROC Asked(const char* module, const char* function) {
  gAsked.push_back(std::string(module) + "!" + function);
  return nullptr;
}

// A system that has the filter function.
FARPROC SystemWithFilter(const char* module, const char* function) {
  Asked(module, function);
  if (std::string(function) != "ChangeWindowMessageFilter") return nullptr;
  // FARPROC is the generic export type.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&StandInFilter));
}

BOOL WINAPI RefusingFilter(UINT, DWORD) { return FALSE; }

// A system whose filter refuses the change.
FARPROC SystemThatRefuses(const char* module, const char* function) {
  Asked(module, function);
  if (std::string(function) != "ChangeWindowMessageFilter") return nullptr;
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&RefusingFilter));
}

// A system without it (Windows XP).
FARPROC SystemWithoutFilter(const char* module, const char* function) {
  return Asked(module, function);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class AutoPlayFilterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    install_ = std::string(temp) + "tilv2-autoplay-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(install_.c_str(), nullptr);
    CreateDirectoryA((install_ + "\\TLBin").c_str(), nullptr);
    // This test program carries ProductVersion 1.0.0.1022 (probes_test.rc): up to date.
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    ASSERT_TRUE(CopyFileA(self, (install_ + "\\TLBin\\tilv2.exe").c_str(), FALSE));
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGameKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const auto set = [key](const char* name, const std::string& value) {
      RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1));
    };
    set("Install Dir", install_);
    set("Region", "52190");
    RegCloseKey(key);
    gCalls.clear();
    gAsked.clear();
    // Each run here writes its own log; whatever an earlier program left at the name goes.
    char logPath[kPathBytes];
    ASSERT_TRUE(RunLogPath(logPath));
    DeleteFileA(logPath);
  }
  void TearDown() override {
    SetSystemFunctionFinder(nullptr);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kGameKey);
    DeleteFileA((install_ + "\\TLBin\\tilv2.exe").c_str());
    RemoveDirectoryA((install_ + "\\TLBin").c_str());
    RemoveDirectoryA(install_.c_str());
  }

  struct Outcome {
    int exitCode;
    UINT autoPlayMessage;
    LRESULT mainWindowAnswer;  // to the registered message, once the run has ended
    bool markerPumped;
    std::string log;
  };

  // One silent run of the updater, its windows closed afterwards.
  Outcome Run() {
    ResetUpdaterState();
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    PostThreadMessageA(GetCurrentThreadId(), kMarker, 0, 0);
    Outcome outcome{};
    outcome.exitCode = RunUpdater(GetModuleHandleA(nullptr), nullptr, "-silent", SW_HIDE);
    outcome.autoPlayMessage = gState.autoPlayMessage;
    outcome.mainWindowAnswer = SendMessageA(gState.mainWindow, gState.autoPlayMessage, 0, 0);
    outcome.markerPumped = !PeekMessageA(&message, nullptr, kMarker, kMarker, PM_NOREMOVE);
    DestroyWindow(gState.mainWindow);
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    UnregisterClassA("CustomPatchWClass", GetModuleHandleA(nullptr));
    char logPath[kPathBytes];
    if (RunLogPath(logPath)) outcome.log = ReadFile(logPath);
    return outcome;
  }

  std::string install_;
};

TEST_F(AutoPlayFilterRun, OpensTheFilterForExactlyTheRegisteredMessageBeforeTheFirstPump) {
  SetSystemFunctionFinder(SystemWithFilter);
  const Outcome outcome = Run();
  const UINT registered = RegisterWindowMessageA("QueryCancelAutoPlay");
  ASSERT_NE(registered, 0u);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].message, registered);
  EXPECT_EQ(gCalls[0].flag, 1u);  // MSGFLT_ADD
  EXPECT_EQ(gCalls[0].registered, registered) << "called before the message was registered";
  EXPECT_TRUE(gCalls[0].mainWindowThere);
  EXPECT_TRUE(gCalls[0].nothingPumped) << "a pump ran before the filter was opened";
  // Only that one function of USER32 was asked for: no per-window filter besides.
  EXPECT_EQ(gAsked, std::vector<std::string>{"user32.dll!ChangeWindowMessageFilter"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_NE(outcome.log.find("AutoPlay refusal message 0x"), std::string::npos) << outcome.log;
  EXPECT_NE(outcome.log.find(": let through the message filter\r\n"), std::string::npos);
}

TEST_F(AutoPlayFilterRun, AMissingOrRefusingFilterChangesNothingElse) {
  // The same run with the system's own USER32 (Wine has the function), with a system that
  // lacks it, with one that refuses, and with one that has it: everything but the filter
  // call and its line in the log is alike.
  const struct {
    const char* system;
    SystemFunctionFinder finder;
    const char* logged;
  } kSystems[] = {
      {"the system's own", nullptr, ": let through the message filter\r\n"},
      {"without the function", SystemWithoutFilter, ": no message filter on this system\r\n"},
      {"refusing", SystemThatRefuses, ": the message filter refused it\r\n"},
      {"with the function", SystemWithFilter, ": let through the message filter\r\n"},
  };
  const UINT registered = RegisterWindowMessageA("QueryCancelAutoPlay");
  for (const auto& system : kSystems) {
    SetSystemFunctionFinder(system.finder);
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.exitCode, 0) << system.system << "\n" << outcome.log;
    EXPECT_EQ(outcome.autoPlayMessage, registered) << system.system;
    EXPECT_EQ(outcome.mainWindowAnswer, 1) << system.system;
    EXPECT_TRUE(outcome.markerPumped) << system.system;
    EXPECT_NE(outcome.log.find(system.logged), std::string::npos) << system.system;
    EXPECT_NE(outcome.log.find("end: done, exit code 0"), std::string::npos) << system.system;
  }
}

TEST(LetThroughMessageFilter, NoMessageNoCall) {
  gAsked.clear();
  SetSystemFunctionFinder(SystemWithFilter);
  EXPECT_EQ(LetThroughMessageFilter(0), FilterNoMessage);
  EXPECT_TRUE(gAsked.empty());
  SetSystemFunctionFinder(SystemWithoutFilter);
  EXPECT_EQ(LetThroughMessageFilter(0xC123), FilterFunctionMissing);
  SetSystemFunctionFinder(nullptr);
}

}  // namespace
