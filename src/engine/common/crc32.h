// CRC-32 with zlib's polynomial (reflected 0xEDB88320), incremental; computed by zlib.
#pragma once

#include <cstdint>
#include <span>

namespace tilv2 {

// Continues a CRC: pass 0 to start, and the previous result to go on.
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace tilv2
