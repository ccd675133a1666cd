// The 16-byte trailer that ends a shipped updater file and locates its patch data. The release
// tool writes it; the patch library reads it from the updater file named on its command line.
//
//   +0   u32  dataLength  length of the patch data in bytes
//   +4   u32  dataCrc32   CRC-32 (zlib's polynomial) of the patch data
//   +8   u32  dataOffset  file offset at which the patch data begins (the executable's size)
//   +12  4    magic       the ASCII bytes "DKNJ"
//
// All words little-endian. The patch data lies from dataOffset up to the trailer, so a valid
// file has dataOffset + dataLength + 16 == its size.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kTrailerSize = 16;
inline constexpr std::size_t kTrailerDataLengthOffset = 0;
inline constexpr std::size_t kTrailerDataCrc32Offset = 4;
inline constexpr std::size_t kTrailerDataOffsetOffset = 8;
inline constexpr std::size_t kTrailerMagicOffset = 12;
inline constexpr std::uint8_t kTrailerMagic[4] = {'D', 'K', 'N', 'J'};
