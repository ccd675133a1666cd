/*
 * Checks the in-place lowering and the search built on it, including the length at which the
 * search cuts its copies of both texts.
 */
#include "core/text_match.h"

#include <gtest/gtest.h>

#include <string>

TEST(LowerAscii, ChangesOnlyAsciiCapitals) {
  // '@' and '[' are the neighbours of 'A' and 'Z', so a range one too wide would change them. The
  // two bytes above 0x7F must also stay as they are.
  char text[] = "AZaz09-_.\xC9\xE9[@";
  LowerAscii(text);
  EXPECT_STREQ(text, "azaz09-_.\xC9\xE9[@");
}

TEST(ContainsNoCase, FindsSwitchesAnywhereInAnyCase) {
  // Matches need no word boundary: "-silently" turns on "-silent", and "OldTilv2.exe" counts as
  // the game.
  struct Case {
    const char* needle;
    const char* haystack;
    bool expected;
  } cases[] = {
      {"-silent", "-SILENT", true},
      {"-silent", "foo -Silent", true},
      {"-silent", "-silently", true},
      {"-silent", "-silen", false},
      {"-noadmincheck", "-silent -NoAdminCheck", true},
      {"tilv2.exe", "OldTilv2.exe", true},
      {"tilv2.exe", "TILV2.EXE", true},
      {"kemplo.exe", "Tilv2.exe", false},
      {"", "", true},
      {"", "anything", true},
      {"\xC9", "\xE9", false},  // bytes above 0x7F are not folded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsNoCase(c.needle, c.haystack), c.expected) << c.needle << " in " << c.haystack;
  }
}

TEST(ContainsNoCase, LongTextsAreSearchedOverTheirFirst2047Bytes) {
  std::string haystack(2040, 'x');
  haystack += "-silent";  // ends at byte 2047: inside the searched part
  EXPECT_TRUE(ContainsNoCase("-silent", haystack.c_str()));

  std::string beyond(2047, 'x');
  beyond += "-silent";  // starts at byte 2047: outside it, and nothing is overrun
  EXPECT_FALSE(ContainsNoCase("-silent", beyond.c_str()));

  // Both texts are cut to the same 2047 bytes, so the needle still matches.
  std::string huge(100000, 'y');
  EXPECT_TRUE(ContainsNoCase(huge.c_str(), huge.c_str()));
}
