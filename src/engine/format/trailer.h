// The 16-byte trailer after the patch data of a shipped updater that locates that data (layout
// in src/interface/updater_trailer.h: data length, CRC-32 of the data, data offset, "DKNJ").
// It ends the file, or, once the file is signed, comes just before the signature.
#pragma once

#include <cstdint>

#include "engine/common/byte_io.h"
#include "engine/common/file_system.h"
#include "engine/common/result.h"
#include "interface/updater_trailer.h"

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

// Where the trailer ends in `file`: the end of the file, or, in a signed executable, where its
// certificate table begins less the zero bytes (at most 7) that align the table to 8 bytes.
// A file is signed when it is a PE image whose certificate table entry (data directory 4,
// whose address is a file offset) names a table that ends the file.
Result<uint64_t> TrailerEnd(ReadFile& file);

// Reads the trailer that ends at TrailerEnd and checks it against the file: the data ends
// where the trailer begins (offset + length + 16 == the trailer's end) and its CRC-32 matches.
// kBadTrailer when any of that fails; on success the patch data is
// [dataOffset, dataOffset + dataLength).
Result<TrailerInfo> FindPatchData(ReadFile& file);

// True when the trailer's place holds its magic (it may still be invalid).
bool HasTrailerMagic(ReadFile& file);

}  // namespace tilv2
