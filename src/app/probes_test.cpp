// Windows-side tests of the installation probes against the real (Wine) registry and files.
#include "app/probes.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/edition_table.h"
#include "core/updater_state.h"

namespace {

constexpr char kGameKey[] = "SOFTWARE\\VORNAK GAMES\\The Tilv 2";

// Gives each test a fresh, empty game key under HKEY_LOCAL_MACHINE, the real key the probes read,
// so tests that use it cannot share the key with a parallel run. The process needs rights to
// create and delete keys there.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears values left by an aborted run. The result is ignored because the key is usually
    // absent.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kGameKey);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGameKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // After the missing-key test key_ is null and the key is gone; both calls then only return
    // error codes, which are ignored.
    RegCloseKey(key_);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kGameKey);
  }
  void SetText(const char* name, const std::string& value) {
    // The stored size counts the terminator, so 260 characters make a 261-byte value.
    ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
  }
  // Raw bytes with no terminator, as a value written by another program may be.
  void SetRaw(const char* name, const std::string& bytes) {
    // REG_BINARY stores the bytes exactly as given, while the ANSI call would convert REG_SZ text
    // to Unicode first. The probes therefore have to accept a value that is not REG_SZ.
    ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
};

TEST_F(ProbeTest, InstallDirLosesOneTrailingBackslash) {
  // Only one backslash goes, so a doubled one leaves one behind. A drive root becomes "D:", which
  // suits callers that add their own separator, and an empty value counts as a successful read.
  struct Case {
    const char* stored;
    const char* read;
  } cases[] = {
      {"C:\\Games\\The Tilv 2\\", "C:\\Games\\The Tilv 2"},
      {"C:\\Games\\The Tilv 2\\\\", "C:\\Games\\The Tilv 2\\"},
      {"C:\\Games\\The Tilv 2", "C:\\Games\\The Tilv 2"},
      {"D:\\", "D:"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SetText("Install Dir", c.stored);
    // The old content shows that the empty case really writes an empty text.
    char out[kPathBytes] = "stale";
    ASSERT_TRUE(ReadInstallDir(out)) << c.stored;
    EXPECT_STREQ(out, c.read);
  }
}

TEST_F(ProbeTest, ValuesWithoutTerminatorNeverReadPastTheBuffer) {
  char out[kPathBytes];
  SetRaw("Install Dir", std::string(259, 'a'));  // room is left for the terminator
  ASSERT_TRUE(ReadInstallDir(out));
  EXPECT_EQ(std::string(out), std::string(259, 'a'));
  SetRaw("Install Dir", std::string(260, 'b'));  // fills the buffer: refused
  EXPECT_FALSE(ReadInstallDir(out));
  SetText("Install Dir", std::string(260, 'c'));  // 261 bytes with the terminator: too long
  EXPECT_FALSE(ReadInstallDir(out));

  // Eight bytes hold seven characters and the terminator: eight raw bytes are refused below, while
  // seven characters stored with their terminator fit exactly.
  char region[8];
  SetRaw("Region", "5234");
  ASSERT_TRUE(ReadRegionCode(region, sizeof region));
  EXPECT_STREQ(region, "5234");
  SetRaw("Region", "52347UJ!");
  EXPECT_FALSE(ReadRegionCode(region, sizeof region));
  SetText("Region", "52347UJ");
  ASSERT_TRUE(ReadRegionCode(region, sizeof region));
  EXPECT_STREQ(region, "52347UJ");
}

TEST_F(ProbeTest, RegionCodeSetsTheEdition) {
  // FindEdition compares against the global table and writes to gState, so the table must be
  // filled and the state reset before the first lookup.
  FillEditionTable();
  ResetUpdaterState();
  EXPECT_TRUE(FindEdition("52347UJ"));
  EXPECT_EQ(gState.edition, EditionCd);
  // The comparison is case-sensitive, so the lower-case form of a listed DVD code finds no row.
  EXPECT_FALSE(FindEdition("52190ujdvd"));
  EXPECT_EQ(gState.edition, EditionCd);  // untouched on failure
  EXPECT_TRUE(FindEdition("52190UJDVD"));
  EXPECT_EQ(gState.edition, EditionDvd);
}

TEST_F(ProbeTest, MissingKeyFailsEveryRegistryProbe) {
  RegCloseKey(key_);
  // Null keeps TearDown from closing the same handle a second time.
  key_ = nullptr;
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kGameKey);
  char out[kPathBytes];
  EXPECT_FALSE(ReadInstallDir(out));
  EXPECT_FALSE(ReadRegionCode(out, sizeof out));
  EXPECT_FALSE(HasAdminAccess());
}

TEST_F(ProbeTest, WritableKeyGivesAdminAccess) { EXPECT_TRUE(HasAdminAccess()); }

TEST(ProcessProbe, MatchesASubstringOfRunningExecutableNames) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, sizeof path);
  // Keeps only the part after the last backslash, as the probe compares executable names without
  // their directory.
  std::string name = std::string(path).substr(std::string(path).find_last_of('\\') + 1);
  EXPECT_TRUE(IsProcessRunning(name.c_str()));
  // Part of the name in capitals must match, so this test depends on the test program's file name
  // containing that text.
  EXPECT_TRUE(IsProcessRunning("APP_WINDOWS_TEST"));
  // Also shows that the process list was read, since an unreadable list would give true.
  EXPECT_FALSE(IsProcessRunning("NoSuchProcessAnywhere.exe"));
}

class VersionProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    // The process id keeps test programs running at the same time out of each other's directory.
    // The temp path already ends with a backslash.
    install_ = std::string(temp) + "tilv2-probe-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(install_.c_str(), nullptr);
    CreateDirectoryA((install_ + "\\TLBin").c_str(), nullptr);
  }
  void TearDown() override {
    // Runs from the inside out because RemoveDirectoryA removes only empty directories. The
    // deletion simply fails when a test made no executable.
    DeleteFileA((install_ + "\\TLBin\\tilv2.exe").c_str());
    RemoveDirectoryA((install_ + "\\TLBin").c_str());
    RemoveDirectoryA(install_.c_str());
  }
  std::string install_;
};

TEST_F(VersionProbeTest, ReadsProductVersionOfTheGameExecutable) {
  // This test program carries a version resource with ProductVersion 1.0.0.1022.
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  ASSERT_TRUE(CopyFileA(self, (install_ + "\\TLBin\\tilv2.exe").c_str(), FALSE));
  char version[kVersionTextBytes];
  ASSERT_TRUE(ReadProductVersion(install_.c_str(), version, sizeof version));
  EXPECT_STREQ(version, "1.0.0.1022");
}

TEST_F(VersionProbeTest, FailsForMissingOrVersionlessExecutables) {
  char version[kVersionTextBytes];
  // SetUp creates only the directories, so this first call meets a missing file.
  EXPECT_FALSE(ReadProductVersion(install_.c_str(), version, sizeof version));
  // A file that is no executable has no version resource.
  HANDLE file = CreateFileA((install_ + "\\TLBin\\tilv2.exe").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  DWORD written;
  WriteFile(file, "not a program", 13, &written, nullptr);
  // The file was opened without sharing; left open, it would make the probe fail for that reason
  // instead of for the missing version resource.
  CloseHandle(file);
  EXPECT_FALSE(ReadProductVersion(install_.c_str(), version, sizeof version));
}

TEST(VersionProbe, InstallDirTooLongForTheExecutablePathFails) {
  // The 16 are the characters of "\TLBin\tilv2.exe"; the full path would have 263, and a 260-byte
  // buffer holds 259 and the terminator.
  std::string directory = "C:\\" + std::string(244, 'd');  // 247 + 16 > 259
  char version[kVersionTextBytes];
  EXPECT_FALSE(ReadProductVersion(directory.c_str(), version, sizeof version));
}

TEST(FreeSpaceProbe, ReportsMegabytesOrZeroOnFailure) {
  EXPECT_GT(FreeMegabytes("C:\\"), 0u);
  // Relies on drive Q: not being mapped on the test machine.
  EXPECT_EQ(FreeMegabytes("Q:\\no such drive\\"), 0u);
}

}  // namespace
