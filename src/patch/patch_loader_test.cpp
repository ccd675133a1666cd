// Windows-side tests of the patch loader: the command line the library receives, results passed
// through, the temporary file's life, and every way the library can fail to be unpacked or
// loaded. The carriers are DLLs beside this test, each holding one library resource.
#include "patch/patch_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch/patch_loader_test_ids.h"

namespace {

std::string DirectoryOfThisTest() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory(path, length);
  return directory.substr(0, directory.find_last_of('\\') + 1);
}

// What the test library reported while it ran.
struct LibraryReport {
  int calls = 0;
  std::string commandLine;
  int flag = 0;
  std::vector<std::string> tempFilesSeen;  // pdl*.tmp in the temporary directory, during the run
  bool loadedFromTempFile = false;         // a module is loaded from the one pdl*.tmp seen
};

LibraryReport gReport;
const char* gResultReply = "0";
std::string gTempDirectory;

std::vector<std::string> TempFiles() {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((gTempDirectory + "pdl*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

const char* PATCH_API_CALL RecordingCallback(std::uint32_t id, void* parameter) {
  ++gReport.calls;
  switch (id) {
    case kTestReportCommandLine:
      gReport.commandLine = static_cast<const char*>(parameter);
      gReport.tempFilesSeen = TempFiles();
      gReport.loadedFromTempFile =
          gReport.tempFilesSeen.size() == 1 &&
          GetModuleHandleA((gTempDirectory + gReport.tempFilesSeen[0]).c_str()) != nullptr;
      return "";
    case kTestReportFlag:
      gReport.flag = *static_cast<int*>(parameter);
      return "";
    case kTestAskResult:
      return gResultReply;
    default:
      return "";
  }
}

class PatchLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReport = LibraryReport{};
    gResultReply = "0";
    // A temporary directory of this test's own, so leftovers can be counted exactly.
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    gTempDirectory = std::string(base) + "patch_loader_test\\";
    CreateDirectoryA(gTempDirectory.c_str(), nullptr);
    for (const std::string& name : TempFiles()) DeleteFileA((gTempDirectory + name).c_str());
    GetEnvironmentVariableA("TMP", savedTmp_, MAX_PATH);
    SetEnvironmentVariableA("TMP", gTempDirectory.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableA("TMP", savedTmp_);
    for (HMODULE module : carriers_) FreeLibrary(module);
  }

  HMODULE Carrier(const char* name) {
    HMODULE module = LoadLibraryA((DirectoryOfThisTest() + name + ".dll").c_str());
    EXPECT_NE(module, nullptr) << name;
    carriers_.push_back(module);
    return module;
  }
  static std::string PathOf(HMODULE module) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    return std::string(path, length);
  }

  char savedTmp_[MAX_PATH] = "";
  std::vector<HMODULE> carriers_;
};

TEST_F(PatchLoaderTest, LibraryGetsTheExactCommandLineAndFlag) {
  HMODULE carrier = Carrier("carrier_library");
  const std::string path = PathOf(carrier);
  struct Case {
    const char* arguments;
    int flag;
  };
  const Case cases[] = {
      {"\"C:\\Games\\The Tilv 2\" ", 1},
      {"", 1},  // ends with the closing quote of the updater path and one blank
      {"\"C:\\Spiele\\Caf\x82\" ", 1},  // OEM bytes pass unchanged
      {"x", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    gReport = LibraryReport{};
    EXPECT_EQ(ApplyPatchFrom(carrier, c.arguments, RecordingCallback, c.flag), 0);
    EXPECT_EQ(gReport.commandLine, "/z \"" + path + "\" " + c.arguments);
    EXPECT_EQ(gReport.flag, c.flag);
  }
}

TEST_F(PatchLoaderTest, LibraryIsLoadedFromItsTemporaryFileWhichIsThenDeleted) {
  EXPECT_EQ(ApplyPatchFrom(Carrier("carrier_library"), "", RecordingCallback, 1), 0);
  ASSERT_EQ(gReport.tempFilesSeen.size(), 1u);
  EXPECT_TRUE(gReport.loadedFromTempFile);
  // Unloaded and deleted once the library has returned.
  EXPECT_EQ(GetModuleHandleA((gTempDirectory + gReport.tempFilesSeen[0]).c_str()), nullptr);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(PatchLoaderTest, LibraryResultIsPassedThroughUnchanged) {
  HMODULE carrier = Carrier("carrier_library");
  struct Case {
    const char* reply;
    int result;
  };
  // 32770 cannot be told from a failure to load; -1 is the library's answer to a null reply.
  const Case cases[] = {{"0", 0}, {"7", 7}, {"32770", kPatchLoadFailed}, {nullptr, -1}};
  for (const Case& c : cases) {
    gResultReply = c.reply;
    EXPECT_EQ(ApplyPatchFrom(carrier, "", RecordingCallback, 1), c.result);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(PatchLoaderTest, EmptyModulePathGivesTwoAdjacentQuotes) {
  // A module loaded as data has resources but no file name for GetModuleFileNameA.
  HMODULE data = LoadLibraryExA((DirectoryOfThisTest() + "carrier_library.dll").c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(PathOf(data), "");
  EXPECT_EQ(ApplyPatchFrom(data, "\"D:\\T2\" ", RecordingCallback, 1), 0);
  EXPECT_EQ(gReport.commandLine, "/z \"\" \"D:\\T2\" ");
  FreeLibrary(data);
}

TEST_F(PatchLoaderTest, CommandLineIsBoundedBy520Bytes) {
  HMODULE carrier = Carrier("carrier_library");
  // /z "<path>" <arguments> and the terminator: 4 + path + 2 + arguments + 1 bytes.
  const std::size_t room = kPatchCommandLineBytes - 7 - PathOf(carrier).size();
  const std::string fits(room, 'a');
  EXPECT_EQ(ApplyPatchFrom(carrier, fits.c_str(), RecordingCallback, 1), 0);
  EXPECT_EQ(gReport.commandLine.size(), static_cast<std::size_t>(kPatchCommandLineBytes - 1));
  EXPECT_EQ(gReport.commandLine.substr(gReport.commandLine.size() - room), fits);

  for (const std::size_t length : {room + 1, std::size_t{4096}}) {
    gReport = LibraryReport{};
    const std::string tooLong(length, 'a');
    EXPECT_EQ(ApplyPatchFrom(carrier, tooLong.c_str(), RecordingCallback, 1), kPatchLoadFailed);
    EXPECT_EQ(gReport.calls, 0);
    EXPECT_TRUE(TempFiles().empty());  // refused before any file is made
  }
}

TEST_F(PatchLoaderTest, MissingResourceLoadsNothingAndLeavesOnlyAnEmptyFile) {
  // This test program carries no library resource.
  EXPECT_EQ(ApplyPatchFrom(GetModuleHandleA(nullptr), "", RecordingCallback, 1), kPatchLoadFailed);
  EXPECT_EQ(ApplyPatch("", RecordingCallback, 1), kPatchLoadFailed);
  EXPECT_EQ(gReport.calls, 0);
  for (const std::string& name : TempFiles()) {
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    ASSERT_TRUE(
        GetFileAttributesExA((gTempDirectory + name).c_str(), GetFileExInfoStandard, &attributes));
    EXPECT_EQ(attributes.nFileSizeLow, 0u) << name;
  }
}

TEST_F(PatchLoaderTest, BadResourcesFailWithoutCallingAndLeaveNoFile) {
  const char* carriers[] = {
      "carrier_long_length",    // the length word claims more than the resource holds
      "carrier_short",          // not even a whole length word
      "carrier_not_a_library",  // written whole, but LoadLibraryA refuses it
      "carrier_no_export",      // loads, but has no export ordinal 1
  };
  for (const char* name : carriers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ApplyPatchFrom(Carrier(name), "", RecordingCallback, 1), kPatchLoadFailed);
    EXPECT_EQ(gReport.calls, 0);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(PatchLoaderTest, TemporaryDirectoryWithoutRoomForAFileLoadsNothing) {
  HMODULE carrier = Carrier("carrier_library");
  SetEnvironmentVariableA("TMP", "C:\\no such directory\\");
  EXPECT_EQ(ApplyPatchFrom(carrier, "", RecordingCallback, 1), kPatchLoadFailed);
  EXPECT_EQ(gReport.calls, 0);
}

TEST_F(PatchLoaderTest, WrittenFileIsLoadedOnlyWhenItHoldsExactlyTheLibrary) {
  std::string library(6000, 'L');  // more than one read chunk
  library[0] = 'M';
  library[1] = 'Z';
  std::string changedLate = library;
  changedLate[5000] = 'X';
  const struct {
    const char* name;
    std::string onDisk;
    bool same;
  } cases[] = {
      {"the same bytes", library, true},
      {"one byte changed after the first chunk", changedLate, false},
      {"one byte more", library + "!", false},
      {"one byte less", library.substr(0, library.size() - 1), false},
      {"empty", "", false},
  };
  const std::string path = gTempDirectory + "held.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, c.onDisk.data(), static_cast<DWORD>(c.onDisk.size()), &written, nullptr);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    EXPECT_EQ(FileHoldsExactly(file, reinterpret_cast<const unsigned char*>(library.data()),
                               static_cast<std::uint32_t>(library.size())),
              c.same);
    CloseHandle(file);
  }
  DeleteFileA(path.c_str());
}

}  // namespace
