// The shared readers (the UTF-8 decoder's strict rules, the little-endian byte order) and the
// game's file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "interface/game_files.h"
#include "interface/little_endian.h"
#include "interface/utf8.h"

namespace {

TEST(DecodeUtf8, AcceptsEachLengthAndRefusesEveryMalformedForm) {
  const struct {
    std::string_view text;
    bool valid;
    char32_t code;
    std::size_t length;
  } cases[] = {
      {"A", true, U'A', 1},
      {"\xC3\xA9", true, 0xE9, 2},
      {"\xE6\x97\xA5", true, 0x65E5, 3},
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"\xC1\xBF", false, 0, 1},          // overlong two-byte form of U+007F
      {"\xE0\x9F\xBF", false, 0, 1},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false, 0, 1},  // overlong four-byte form
      {"\xED\xA0\x80", false, 0, 1},      // a surrogate
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xE6\x97", false, 0, 1},          // cut short by the end
      {"\xC3(", false, 0, 1},             // no continuation where one is due
      {"\xA9", false, 0, 1},              // a continuation that starts nothing
      {"\xF8\x88\x80\x80\x80", false, 0, 1},
  };
  for (const auto& c : cases) {
    const Utf8Sequence sequence = DecodeUtf8(c.text, 0);
    EXPECT_EQ(sequence.valid, c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(sequence.code, c.code) << testing::PrintToString(c.text);
    EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(c.text);
  }
  // A sequence is decoded where it starts, and only the bytes after it count as its end.
  EXPECT_EQ(DecodeUtf8("ab\xC3\xA9", 2).code, char32_t{0xE9});
  EXPECT_FALSE(DecodeUtf8(std::string_view("ab\xC3\xA9", 3), 2).valid);
}

TEST(LittleEndian, LowByteFirst) {
  const std::uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(LoadLe16(bytes), 0x0201u);
  EXPECT_EQ(LoadLe32(bytes), 0x04030201u);
  EXPECT_EQ(LoadLe64(bytes), 0x8807060504030201u);
  std::uint8_t stored[4] = {};
  StoreLe32(stored, 0xA1B2C3D4u);
  EXPECT_EQ(LoadLe32(stored), 0xA1B2C3D4u);
  EXPECT_EQ(stored[0], 0xD4);
}

// The updater's Win32 spelling of the game's executable names the file the patch names.
TEST(GameFiles, BothSpellingsOfTheExecutableNameOneFile) {
  std::string slashed = TILV2_GAME_EXECUTABLE_WIN32;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(slashed, TILV2_GAME_EXECUTABLE);
}

}  // namespace
