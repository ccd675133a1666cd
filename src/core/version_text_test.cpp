#include "core/version_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A buffer holding "ProductVersion" as UTF-16LE at offset, its terminator, then value units.
std::vector<unsigned char> VersionBuffer(std::size_t offset, const std::u16string& value,
                                         bool terminate = true, std::size_t size = 4096) {
  std::vector<unsigned char> buffer(size, 0xAB);
  std::u16string key = u"ProductVersion";
  key.push_back(0);
  key += value;
  if (terminate) key.push_back(0);
  for (std::size_t i = 0; i < key.size() && offset + i * 2 + 1 < size; ++i) {
    buffer[offset + i * 2] = static_cast<unsigned char>(key[i] & 0xFF);
    buffer[offset + i * 2 + 1] = static_cast<unsigned char>(key[i] >> 8);
  }
  return buffer;
}

}  // namespace

TEST(FindProductVersionValue, ReadsTheValueAfterTheKeyAtEvenAndOddOffsets) {
  for (std::size_t offset : {0u, 1u, 100u, 1001u}) {
    auto buffer = VersionBuffer(offset, u"1.0.0.1022");
    char out[512];
    ASSERT_TRUE(FindProductVersionValue(buffer.data(), buffer.size(), out, sizeof out)) << offset;
    EXPECT_STREQ(out, "1.0.0.1022");
  }
}

TEST(FindProductVersionValue, KeepsTheLowByteOfEachUnit) {
  auto buffer = VersionBuffer(10, u"1\u01022");  // U+0102 contributes its low byte 0x02
  char out[16];
  ASSERT_TRUE(FindProductVersionValue(buffer.data(), buffer.size(), out, sizeof out));
  EXPECT_STREQ(out,
               "1\x02"
               "2");
}

TEST(FindProductVersionValue, FailsWithoutKeyOrTerminatorOrRoom) {
  char out[512] = "untouched";
  std::vector<unsigned char> noKey(4096, 0);
  EXPECT_FALSE(FindProductVersionValue(noKey.data(), noKey.size(), out, sizeof out));

  // The key found so late that the value runs past the end of the buffer.
  auto late = VersionBuffer(4096 - 40, u"1.0.0.1022", true);
  EXPECT_FALSE(FindProductVersionValue(late.data(), late.size(), out, sizeof out));

  // The key at the last offset searched (size - 29): its value lies past the end.
  auto last = VersionBuffer(4096 - 29, u"");
  EXPECT_FALSE(FindProductVersionValue(last.data(), last.size(), out, sizeof out));

  // A 600-character value does not fit the 512-byte buffer: refused, not cut or overrun.
  auto longValue = VersionBuffer(0, std::u16string(600, u'9'));
  EXPECT_FALSE(FindProductVersionValue(longValue.data(), longValue.size(), out, sizeof out));
  EXPECT_STREQ(out, "untouched");

  // 511 characters fit exactly.
  auto fits = VersionBuffer(0, std::u16string(511, u'7'));
  ASSERT_TRUE(FindProductVersionValue(fits.data(), fits.size(), out, sizeof out));
  EXPECT_EQ(std::string(out), std::string(511, '7'));
}

TEST(ParseVersionNumbers, ReadsLikeScanfWithDots) {
  struct Case {
    const char* text;
    int build;
  } cases[] = {
      {"1.0.0.900", 900},
      {"1.0.0.932", 932},
      {"1.0.0.1022", 1022},
      {"1, 0, 0, 1022", 0},
      {"1.0.0", 0},
      {"", 0},
      {"1.0.0. 1021", 1021},
      {"1.0.0.+933", 933},
      {"1.0.0.-5", -5},
      {"1.0.0.1022abc", 1022},
      {"1..0.0.5", 0},
      {"1.0.0.x", 0},
      {"1.0.0.99999999999", 2147483647},
      {"1.0.0.-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersionNumbers(c.text).part[3], c.build) << c.text;
  VersionNumbers numbers = ParseVersionNumbers(" 1 .2");
  EXPECT_EQ(numbers.part[0], 1);
  EXPECT_EQ(numbers.part[1], 0);  // the blank before the dot stops the parse
}
