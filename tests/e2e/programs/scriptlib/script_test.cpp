// Tests of the scripted test library's script reader: the end-to-end scenarios rely on every
// command meaning exactly what the script says.
#include "scriptlib/script.h"

#include <gtest/gtest.h>

namespace scriptlib {
namespace {

TEST(ParseScript, ReadsEveryCommand) {
  const Script script = ParseScript(
      "# a comment\r\n"
      "\n"
      "call 12\r\n"
      "call 5 u32 16384\n"
      "call 5 u32 0x8000\n"
      "call 7 text Caf e  \n"
      "call 7 hex 436166e9\n"
      "hold 6 1500\n"
      "hold 6 forever\n"
      "wait-file Z:\\tmp\\go 3000\n"
      "return -1\n"
      "return 0x8002");
  ASSERT_EQ(script.errorLine, 0) << script.error;
  ASSERT_EQ(script.steps.size(), 10u);
  const auto& s = script.steps;
  EXPECT_EQ(s[0].kind, ScriptStep::Call);
  EXPECT_EQ(s[0].id, 12u);
  EXPECT_EQ(s[0].parameter, ScriptStep::NoParameter);
  EXPECT_EQ(s[1].parameter, ScriptStep::Word);
  EXPECT_EQ(s[1].word, 16384u);
  EXPECT_EQ(s[2].word, 32768u);
  EXPECT_EQ(s[3].parameter, ScriptStep::Text);
  EXPECT_EQ(s[3].text, "Caf e  ");  // the rest of the line, trailing blanks kept
  EXPECT_EQ(s[4].text, "Caf\xe9");
  EXPECT_EQ(s[5].kind, ScriptStep::Hold);
  EXPECT_EQ(s[5].id, 6u);
  EXPECT_EQ(s[5].milliseconds, 1500);
  EXPECT_EQ(s[6].milliseconds, kForever);
  EXPECT_EQ(s[7].kind, ScriptStep::WaitFile);
  EXPECT_EQ(s[7].text, "Z:\\tmp\\go");
  EXPECT_EQ(s[7].milliseconds, 3000);
  EXPECT_EQ(s[8].kind, ScriptStep::Return);
  EXPECT_EQ(s[8].result, -1);
  EXPECT_EQ(s[9].result, 0x8002);
}

TEST(ParseScript, StopsAtTheFirstBadLine) {
  const char* badLines[] = {
      "call",         "call x",          "call 5 u32",    "call 5 u32 12z",
      "call 7 hex e", "call 7 hex 4300", "call 7 hex zz", "call 7 other 1",
      "hold 6",       "hold 6 -5",       "hold 6 soon",   "wait-file",
      "return",       "return 1.5",      "jump 3",
  };
  for (const char* line : badLines) {
    const Script script = ParseScript(std::string("call 12\n\n") + line + "\ncall 19\n");
    EXPECT_EQ(script.errorLine, 3) << line;
    EXPECT_FALSE(script.error.empty()) << line;
    EXPECT_EQ(script.steps.size(), 1u) << line;
  }
}

TEST(WindowsPath, UnixPathsGoThroughDriveZ) {
  EXPECT_EQ(WindowsPath("/tmp/bench/script.txt"), "Z:\\tmp\\bench\\script.txt");
  EXPECT_EQ(WindowsPath("C:\\bench\\record.txt"), "C:\\bench\\record.txt");
  EXPECT_EQ(WindowsPath(""), "");
}

}  // namespace
}  // namespace scriptlib
