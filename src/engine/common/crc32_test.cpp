// CRC-32 gives zlib's values, also when computed in pieces.
#include "engine/common/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace tilv2 {
namespace {

TEST(Crc32, MatchesZlib) {
  const std::string check = "123456789";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()),
                                       check.size());
  EXPECT_EQ(Crc32(bytes), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(Crc32({}), 0u);
  EXPECT_EQ(Crc32(bytes.subspan(4), Crc32(bytes.first(4))), 0xCBF43926u);
}

}  // namespace
}  // namespace tilv2
