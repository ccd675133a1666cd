// A stand-in process for the bench. Copied under another name (Tilv2.exe, Kemplo.exe, ...) it
// appears in the process list under that name; it can hold a named mutex; and it can show a
// message box the way the updater does (UTF-16 text narrowed to the ANSI code page), which
// lets the bench check fonts and code pages on its own.
//
// It can also hold a file open with a chosen share mode, as a running game or a virus scanner
// holds the files it reads.
//
// It prints one JSON line containing "ready" once it is set up, then runs until it is killed
// or until the file given with --stop-file exists.
#include <windows.h>

#include <string>

#include "common/bench_io.h"

namespace {

using bench::JsonObject;
using bench::Options;

constexpr int kExitUsage = 2;

void WaitForStop(const Options& options) {
  const auto stopFile = options.Value(L"stop-file");
  for (;;) {
    if (stopFile && GetFileAttributesW(stopFile->c_str()) != INVALID_FILE_ATTRIBUTES) return;
    Sleep(50);
  }
}

void PrintReady(JsonObject line) {
  line.Bool("ready", true).Number("pid", GetCurrentProcessId());
  bench::PrintLine(line);
}

int SleepCommand(const Options& options) {
  PrintReady(JsonObject{});
  WaitForStop(options);
  return 0;
}

int HoldMutex(const Options& options) {
  if (options.Positional().size() != 1) {
    bench::PrintError(L"hold-mutex NAME");
    return kExitUsage;
  }
  const std::wstring& name = options.Positional()[0];
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  // CreateMutex with initial ownership does not take a mutex that already existed.
  const DWORD wait = mutex == nullptr ? WAIT_FAILED : WaitForSingleObject(mutex, 0);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    bench::PrintError(L"could not take the mutex " + name);
    return 1;
  }
  JsonObject line;
  line.Text("mutex", name).Bool("existed", existed);
  PrintReady(line);
  WaitForStop(options);
  ReleaseMutex(mutex);
  return 0;
}

// The share modes hold-file offers, by name.
struct ShareMode {
  const wchar_t* name;
  DWORD mode;
};

constexpr ShareMode kShareModes[] = {
    {L"none", 0},
    {L"read", FILE_SHARE_READ},
    {L"read-write", FILE_SHARE_READ | FILE_SHARE_WRITE},
};

// Opens PATH for reading with the share mode named by --share (default none) and holds it.
int HoldFile(const Options& options) {
  if (options.Positional().size() != 1) {
    bench::PrintError(L"hold-file PATH [--share none|read|read-write]");
    return kExitUsage;
  }
  const std::wstring share = options.Value(L"share").value_or(L"none");
  const ShareMode* chosen = nullptr;
  for (const ShareMode& mode : kShareModes) {
    if (share == mode.name) chosen = &mode;
  }
  if (chosen == nullptr) {
    bench::PrintError(L"unknown share mode " + share);
    return kExitUsage;
  }
  const std::wstring& path = options.Positional()[0];
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, chosen->mode, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    bench::PrintError(L"could not open " + path);
    return 1;
  }
  JsonObject line;
  line.Text("file", path).Text("share", chosen->name);
  PrintReady(line);
  WaitForStop(options);
  CloseHandle(file);
  return 0;
}

// Shows TEXT (given as UTF-16 on the command line) in a message box with an empty caption,
// converted to the ANSI code page as the updater converts its texts, and prints the result.
int MessageBoxCommand(const Options& options) {
  if (options.Positional().size() != 1) {
    bench::PrintError(L"message-box TEXT");
    return kExitUsage;
  }
  const std::wstring& text = options.Positional()[0];
  char narrow[4096];
  const int bytes =
      WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
  if (bytes == 0) {
    bench::PrintError(L"the text does not fit 4096 bytes");
    return 1;
  }
  PrintReady(JsonObject{});
  const int result = MessageBoxA(nullptr, narrow, "", MB_OK);
  JsonObject line;
  line.Number("result", result);
  bench::PrintLine(line);
  return 0;
}

struct Command {
  const wchar_t* name;
  int (*run)(const Options&);
  const char* usage;
};

constexpr Command kCommands[] = {
    {L"sleep", SleepCommand, "sleep [--stop-file PATH]  runs until killed or the file exists"},
    {L"hold-mutex", HoldMutex,
     "hold-mutex NAME [--stop-file PATH]  creates NAME with initial ownership and holds it"},
    {L"hold-file", HoldFile,
     "hold-file PATH [--share none|read|read-write] [--stop-file PATH]  opens PATH for reading "
     "with that share mode and holds it"},
    {L"message-box", MessageBoxCommand,
     "message-box TEXT  MessageBoxA with TEXT in the ANSI code page and an empty caption"},
};

}  // namespace

int main() {
  const auto args = bench::CommandArguments();
  if (args.empty() || args[0] == L"--help") {
    std::string help =
        "benchproc COMMAND: a stand-in process that prints {\"ready\":true} once set up.\n";
    for (const auto& command : kCommands) help += std::string("  ") + command.usage + "\n";
    bench::WriteOut(help);
    return args.empty() ? kExitUsage : 0;
  }
  for (const auto& command : kCommands) {
    if (args[0] != command.name) continue;
    Options options;
    const std::vector<std::wstring> rest(args.begin() + 1, args.end());
    if (auto error = Options::Parse(rest, {}, &options)) {
      bench::PrintError(*error);
      return kExitUsage;
    }
    return command.run(options);
  }
  bench::PrintError(L"unknown command " + args[0]);
  return kExitUsage;
}
