// The --exclude glob rules on a table of patterns and paths.
#include "path_glob.h"

#include <gtest/gtest.h>

namespace tilv2::cli {
namespace {

TEST(PathGlob, MatchesByTheDocumentedRules) {
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } kCases[] = {
      // No '/': the last segment, at any depth.
      {"*.log", "game.log", true},
      {"*.log", "Logs/2024/game.log", true},
      {"*.log", "game.log.bak", false},
      {"*.log", "Logs.log/readme.txt", false},
      {"Thumbs.db", "TLData/Art/Thumbs.db", true},
      {"thumbs.db", "TLData/Art/Thumbs.db", false},  // case counts
      {"save?.dat", "Saves/save1.dat", true},
      {"save?.dat", "Saves/save12.dat", false},
      {"save?.dat", "Saves/saveé.dat", true},  // '?' is one character, not one byte
      {"*", "anything/at/all", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      // With '/': the whole relative path; '*' stays inside a segment.
      {"TLData/Saves/*", "TLData/Saves/slot1.sav", true},
      {"TLData/Saves/*", "TLData/Saves/deep/slot1.sav", false},
      {"TLData/Saves/*", "Other/TLData/Saves/slot1.sav", false},
      {"/readme.txt", "readme.txt", true},
      {"/readme.txt", "docs/readme.txt", false},
      {"Logs/", "Logs", true},
      // '**' spans any number of whole segments, none included.
      {"**/cache", "cache", true},
      {"**/cache", "a/b/cache", true},
      {"**/cache", "a/b/cache2", false},
      {"TLData/**/*.tmp", "TLData/x.tmp", true},
      {"TLData/**/*.tmp", "TLData/a/b/x.tmp", true},
      {"TLData/**/*.tmp", "Other/x.tmp", false},
      {"TLData/**", "TLData/a/b", true},
      {"TLData/**", "TLDataX/a", false},
      {"[ab].txt", "[ab].txt", true},  // no character classes: '[' is itself
      {"[ab].txt", "a.txt", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GlobMatches(c.pattern, c.path), c.matches) << c.pattern << " on " << c.path;
  }
}

TEST(PathGlob, ExcludeListCountsWhatMatchedAndNamesWhatNeverDid) {
  ExcludeList list;
  list.Add("*.log");
  list.Add("Saves");
  list.Add("*.lgo");  // a typo
  EXPECT_TRUE(list.Matches("a/game.log"));
  EXPECT_TRUE(list.Matches("Saves"));
  EXPECT_FALSE(list.Matches("TLBin/tilv2.exe"));
  EXPECT_EQ(list.Unused(), std::vector<std::string>{"*.lgo"});
}

}  // namespace
}  // namespace tilv2::cli
