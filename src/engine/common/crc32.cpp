// CRC-32 through zlib's crc32_z.
#include "engine/common/crc32.h"

#include <zlib.h>

namespace tilv2 {

uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) {
  if (data.empty()) return crc;  // zlib answers a null buffer with the initial value
  return uint32_t(crc32_z(crc, data.data(), data.size()));
}

}  // namespace tilv2
