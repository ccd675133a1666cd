// Length of the common prefix of two byte ranges, eight bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tilv2 {

inline size_t CommonPrefix(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t length = 0;
  while (length + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + length, 8);
    std::memcpy(&y, b + length, 8);
    if (const uint64_t difference = x ^ y; difference != 0) {
      // Little-endian loads: the first differing byte holds the lowest set bit.
      if constexpr (std::endian::native == std::endian::little) {
        return length + size_t(std::countr_zero(difference)) / 8;
      } else {
        return length + size_t(std::countl_zero(difference)) / 8;
      }
    }
    length += 8;
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

}  // namespace tilv2
