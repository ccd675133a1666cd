// The 16-byte trailer at the end of a shipped updater that locates its patch data (layout in
// src/interface/updater_trailer.h: data length, CRC-32 of the data, data offset, "DKNJ").
#pragma once

#include <cstdint>

#include "byte_io.h"
#include "file_system.h"
#include "interface/updater_trailer.h"
#include "result.h"

namespace tilv2 {

struct TrailerInfo {
  uint32_t dataLength = 0;
  uint32_t dataCrc32 = 0;
  uint32_t dataOffset = 0;
  friend bool operator==(const TrailerInfo&, const TrailerInfo&) = default;
};

Bytes WriteTrailer(const TrailerInfo& trailer);
// Only the trailer's own rules: its size and magic.
Result<TrailerInfo> ParseTrailer(ByteView bytes);

// Reads the trailer at the end of `file` and checks it against the file: the data ends where
// the trailer begins (offset + length + 16 == size) and its CRC-32 matches. kBadTrailer when
// any of that fails; on success the patch data is [dataOffset, dataOffset + dataLength).
Result<TrailerInfo> FindPatchData(ReadFile& file);

// True when the file ends in the trailer's magic (it may still be invalid).
bool HasTrailerMagic(ReadFile& file);

}  // namespace tilv2
