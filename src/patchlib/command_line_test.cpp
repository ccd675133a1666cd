// The library's command line: the updater's exact form, and everything else refused within
// the line's bounds.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tilv2 {
namespace {

// Two tables of lines are run through ParseCommandLine: accepted ones must yield both paths byte
// for byte, and refused ones must all give the same status. The refused lines mostly differ from a
// good one in a single detail, and further checks cover a null pointer and the length limits.
TEST(CommandLine, AcceptsTheUpdatersLine) {
  const struct {
    const char* line;
    const char* file;
    const char* directory;
  } kGood[] = {
      {"/z \"C:\\Temp\\u.exe\" \"C:\\Games\\Tilv 2\" ", "C:\\Temp\\u.exe", "C:\\Games\\Tilv 2"},
      {"/z \"a\" \"b\"", "a", "b"},
      {"/z   \"a b\"   \"\x82t\xe9\"  ", "a b", "\x82t\xe9"},
  };
  for (const auto& good : kGood) {
    Result<PatchCommandLine> parsed = ParseCommandLine(good.line);
    // ASSERT ends the test here on a refused line, before the paths are read from a result that
    // holds none.
    ASSERT_TRUE(parsed.ok()) << good.line;
    EXPECT_EQ(parsed->updaterFile, good.file);
    EXPECT_EQ(parsed->installDirectory, good.directory);
  }
}

TEST(CommandLine, RejectsAnythingElseWithinItsBounds) {
  // These lengths lie on either side of kMaxCommandPath. A line with one 260-character path is
  // still far below 519, so only the path limit can refuse it; with two 259-character paths, only
  // the line limit can.
  const std::string path259(259, 'p'), path260(260, 'p');
  const std::string kBad[] = {
      "",
      "/z",
      "/Z \"a\" \"b\" ",
      "-z \"a\" \"b\" ",
      "/z\"a\" \"b\" ",
      "/z \"a\"\"b\" ",
      "/z a \"b\" ",
      "/z \"a\" b ",
      "/z \"\" \"b\" ",
      "/z \"a\" \"\" ",
      "/z \"a\" \"b ",
      "/z \"a\" \"b\" x",
      "/z \"a\" \"b\" \"c\" ",
      "/z \"a\tb\" \"c\" ",
      " /z \"a\" \"b\" ",
      "/z \"" + path260 + "\" \"b\" ",
      "/z \"a\" \"" + path260 + "\" ",
      "/z \"" + path259 + "\" \"" + path259 + "\"" + std::string(1, ' '),  // 527 characters
  };
  for (const std::string& line : kBad) {
    EXPECT_EQ(ParseCommandLine(line.c_str()).status(), Status::kBadCommandLine) << line;
  }
  EXPECT_EQ(ParseCommandLine(nullptr).status(), Status::kBadCommandLine);
  EXPECT_TRUE(ParseCommandLine(("/z \"" + path259 + "\" \"b\" ").c_str()).ok());
  // A buffer with no terminator where one should be: read no further than the bound.
  std::vector<char> unterminated(kMaxCommandLine + 1, 'x');
  // The 520 'x' bytes fill indexes 0 to 519, all that the parser may read, so this terminator at
  // index 520 lies just beyond its reach.
  unterminated.push_back('\0');
  EXPECT_EQ(ParseCommandLine(unterminated.data()).status(), Status::kBadCommandLine);
}

}  // namespace
}  // namespace tilv2
