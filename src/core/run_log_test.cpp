// The run log: lines composed in fixed buffers (conversion, control characters, every bound)
// and the file, created anew where something else lies at its name.
#include "core/run_log.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

namespace {

constexpr unsigned kWesternCodePage = 1252;
constexpr unsigned kJapaneseCodePage = 932;

std::string Encoded(const RunLogLine& line) {
  char out[kRunLogLineBytes];
  const int length = EncodeRunLogLine(line, out);
  EXPECT_GT(length, 0);
  EXPECT_LE(length, kRunLogLineBytes);
  return std::string(out, static_cast<std::size_t>(length));
}

std::string AnsiLine(unsigned codePage, const std::string& text) {
  RunLogLine line;
  AppendAnsi(line, codePage, text.c_str());
  return Encoded(line);
}

std::string Utf16Line(const std::u16string& text) {
  RunLogLine line;
  AppendUtf16(line, text.c_str());
  return Encoded(line);
}

std::string Utf8Line(const std::string& text) {
  RunLogLine line;
  AppendUtf8(line, text.c_str());
  return Encoded(line);
}

std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(RunLogLine, TextsOfEveryEncodingBecomeOneUtf8Line) {
  const struct {
    const char* what;
    std::string line;
    std::string expected;
  } kCases[] = {
      {"ASCII", AnsiLine(kWesternCodePage, "check rights: passed"), "check rights: passed\r\n"},
      {"code page 1252", AnsiLine(kWesternCodePage, "C:\\Spiele\\Caf\xe9"),
       "C:\\Spiele\\Caf\xc3\xa9\r\n"},
      // ソフト in Shift-JIS: the second byte of ソ is the backslash byte.
      {"code page 932", AnsiLine(kJapaneseCodePage, "C:\\\x83\x5c\x83\x74\x83\x67"),
       "C:\\\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88\r\n"},
      {"UTF-8 as the ANSI code page", AnsiLine(CP_UTF8, "caf\xc3\xa9"), "caf\xc3\xa9\r\n"},
      {"UTF-16 with a pair", Utf16Line(u"caf\u00e9 \U0001F600"),
       "caf\xc3\xa9 \xf0\x9f\x98\x80\r\n"},
      {"UTF-8", Utf8Line("M\xc3\xbasica/can\xc3\xa7\xc3\xa3o.txt"),
       "M\xc3\xbasica/can\xc3\xa7\xc3\xa3o.txt\r\n"},
      {"bytes that are no UTF-8",
       Utf8Line("a\xff"
                "b"),
       "a\xef\xbf\xbd"
       "b\r\n"},
      {"control characters",
       AnsiLine(kWesternCodePage,
                "a\nb\rc\td\x7f"
                "e"),
       "a?b?c?d?e\r\n"},
      {"nothing", AnsiLine(kWesternCodePage, ""), "\r\n"},
  };
  for (const auto& testCase : kCases) EXPECT_EQ(testCase.line, testCase.expected) << testCase.what;

  RunLogLine joined;
  AppendAnsi(joined, kWesternCodePage, "patch: failure: ");
  AppendUtf8(joined, "file differs: TLBin/tilv2.exe");
  EXPECT_EQ(Encoded(joined), "patch: failure: file differs: TLBin/tilv2.exe\r\n");
}

TEST(RunLogLine, EveryLineIsBoundedAndCutAtACharacter) {
  const std::string full(kRunLogLineUnits, 'a');
  const struct {
    const char* what;
    std::string line;
    std::string expected;
  } kCases[] = {
      {"exactly full", AnsiLine(kWesternCodePage, full), full + "\r\n"},
      {"one unit over", AnsiLine(kWesternCodePage, full + "b"), full + "...\r\n"},
      {"far over", AnsiLine(kWesternCodePage, full + std::string(10000, 'c')), full + "...\r\n"},
      {"UTF-8 far over", Utf8Line(std::string(10000, 'a')), full + "...\r\n"},
      {"UTF-16 far over", Utf16Line(std::u16string(10000, u'a')), full + "...\r\n"},
      // A lead byte without its trail byte, as a cut of a formatted text leaves it.
      {"lead byte at the end", AnsiLine(kJapaneseCodePage, "ab\x83"), "ab...\r\n"},
      // Shift-JIS characters are two bytes and one unit each: 600 of them give 512.
      {"double-byte characters over", AnsiLine(kJapaneseCodePage, Repeat("\x83\x5c", 600)),
       Repeat("\xe3\x82\xbd", kRunLogLineUnits) + "...\r\n"},
      // A surrogate pair that would take the last unit and one more is left out whole.
      {"pair across the end", Utf16Line(std::u16string(kRunLogLineUnits - 1, u'a') + u"\U0001F600"),
       std::string(kRunLogLineUnits - 1, 'a') + "...\r\n"},
      // The longest line there can be: every unit three bytes in UTF-8.
      {"widest", Utf16Line(std::u16string(700, u'\u65e5')),
       Repeat("\xe6\x97\xa5", kRunLogLineUnits) + "...\r\n"},
  };
  for (const auto& testCase : kCases) EXPECT_EQ(testCase.line, testCase.expected) << testCase.what;

  // Appending to a full line changes nothing but the cut.
  RunLogLine line;
  AppendAnsi(line, kWesternCodePage, full.c_str());
  EXPECT_FALSE(line.cut);
  AppendUtf8(line, "x");
  AppendUtf16(line, u"y");
  EXPECT_EQ(line.count, kRunLogLineUnits);
  EXPECT_EQ(Encoded(line), full + "...\r\n");
}

// ---- the file ----

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class RunLogFile : public ::testing::Test {
 public:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    directory_ = std::string(temp) + "tilv2-runlog-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(directory_.c_str(), nullptr);
    path_ = directory_ + "\\" + kRunLogName;
    other_ = directory_ + "\\victim.txt";
  }
  void TearDown() override {
    CloseRunLog();
    DeleteFileA(path_.c_str());
    RemoveDirectoryA(path_.c_str());
    DeleteFileA(other_.c_str());
    RemoveDirectoryA(directory_.c_str());
  }
  std::string directory_, path_, other_;
};

TEST_F(RunLogFile, EachRunReplacesTheLogAndWritesStampedLines) {
  ASSERT_TRUE(OpenRunLogAt(path_.c_str()));
  RunLog("the previous run");
  CloseRunLog();

  ASSERT_TRUE(OpenRunLogAt(path_.c_str()));
  EXPECT_TRUE(RunLogIsOpen());
  RunLog("check free space: passed, %u MiB free", 4096u);
  RunLogUtf16("patch: file 1 at 0%: ", u"TLData\\caf\u00e9.txt");
  RunLogUtf8("patch: failure: ", "file differs: TLBin/tilv2.exe");
  RunLog("%s", std::string(3000, 'p').c_str());  // far more than a formatted text holds
  CloseRunLog();
  EXPECT_FALSE(RunLogIsOpen());
  RunLog("after the end");  // the log is closed: nothing more is written

  const std::string log = ReadAll(path_);
  const std::regex expected(
      "The Tilv 2 Updater run log\r\n"
      " *\\d+\\.\\d{3} check free space: passed, 4096 MiB free\r\n"
      " *\\d+\\.\\d{3} patch: file 1 at 0%: TLData\\\\caf\xc3\xa9\\.txt\r\n"
      " *\\d+\\.\\d{3} patch: failure: file differs: TLBin/tilv2\\.exe\r\n"
      " *\\d+\\.\\d{3} p+\\.\\.\\.\r\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
  // The stamp and the text share the line's units: the line is full, then cut.
  const std::size_t lastLine = log.rfind("\r\n", log.size() - 3) + 2;
  EXPECT_EQ(log.size() - lastLine, static_cast<std::size_t>(kRunLogLineUnits) + 5);
}

TEST_F(RunLogFile, OnlyAnEarlierLogIsReplacedAndNothingElseIsTouched) {
  const std::string earlierLog = std::string(kRunLogSignature) + "    0.001 end: done\r\n";
  const struct {
    const char* what;
    std::function<void(RunLogFile&)> plant;
    bool logged;
  } kCases[] = {
      {"nothing there", [](RunLogFile&) {}, true},
      {"an earlier log", [&](RunLogFile& t) { WriteAll(t.path_, earlierLog); }, true},
      {"another file", [](RunLogFile& t) { WriteAll(t.path_, "someone's notes\r\n"); }, false},
      {"an empty file", [](RunLogFile& t) { WriteAll(t.path_, ""); }, false},
      // The other name may be the player's own file: it would be written through.
      {"a hard link to an earlier log",
       [&](RunLogFile& t) {
         WriteAll(t.other_, earlierLog);
         ASSERT_TRUE(CreateHardLinkA(t.path_.c_str(), t.other_.c_str(), nullptr));
       },
       false},
      {"a folder", [](RunLogFile& t) { ASSERT_TRUE(CreateDirectoryA(t.path_.c_str(), nullptr)); },
       false},
  };
  for (const auto& testCase : kCases) {
    TearDown();
    SetUp();
    testCase.plant(*this);
    const std::string before = ReadAll(path_);
    const std::string otherBefore = ReadAll(other_);
    EXPECT_EQ(OpenRunLogAt(path_.c_str()), testCase.logged) << testCase.what;
    EXPECT_EQ(RunLogIsOpen(), testCase.logged) << testCase.what;
    RunLog("this run %d", 2);
    RunLogUtf16("this run ", u"3");
    RunLogUtf8("this run ", "4");
    CloseRunLog();
    EXPECT_EQ(ReadAll(other_), otherBefore) << testCase.what;
    if (testCase.logged) {
      const std::string log = ReadAll(path_);
      EXPECT_EQ(log.rfind(kRunLogSignature, 0), 0u) << testCase.what;
      EXPECT_EQ(log.find("end: done"), std::string::npos) << testCase.what;
      EXPECT_NE(log.find("this run 4\r\n"), std::string::npos) << testCase.what;
    } else {
      EXPECT_EQ(ReadAll(path_), before) << testCase.what;
    }
  }
  EXPECT_EQ(GetFileAttributesA(path_.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));  // the folder stayed
}

TEST_F(RunLogFile, ALogAnotherRunHoldsOpenStaysThatRunsLog) {
  // Another updater, still running, writes its log as the writer does.
  const std::string first = std::string(kRunLogSignature) + "    0.001 first run\r\n";
  HANDLE other = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(other, first.data(), static_cast<DWORD>(first.size()), &written, nullptr);
  EXPECT_FALSE(OpenRunLogAt(path_.c_str()));
  RunLog("second run");
  CloseHandle(other);
  EXPECT_EQ(ReadAll(path_), first);
}

TEST(RunLogPath, IsTheTemporaryFolderAndTheFixedName) {
  char temp[kPathBytes];
  ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
  char path[kPathBytes];
  ASSERT_TRUE(RunLogPath(path));
  EXPECT_EQ(std::string(path), std::string(temp) + "tilv2update.log");
}

}  // namespace
