// Reader and writer of the updater trailer.
#include "trailer.h"

#include <algorithm>
#include <cstring>

#include "crc32.h"

namespace tilv2 {

// The write order is the layout: ParseTrailer loads each field from a fixed offset, and
// HasTrailerMagic expects the magic in the last four bytes.
Bytes WriteTrailer(const TrailerInfo& trailer) {
  Bytes out;
  ByteWriter writer(out);
  writer.WriteU32(trailer.dataLength);
  writer.WriteU32(trailer.dataCrc32);
  writer.WriteU32(trailer.dataOffset);
  writer.WriteBytes(kTrailerMagic);
  return out;
}

Result<TrailerInfo> ParseTrailer(ByteView bytes) {
  // The exact size is checked first, so the comparison and loads below stay inside the buffer.
  if (bytes.size() != kTrailerSize) return Status::kBadTrailer;
  if (std::memcmp(bytes.data() + kTrailerMagicOffset, kTrailerMagic, 4) != 0) {
    return Status::kBadTrailer;
  }
  TrailerInfo trailer;
  trailer.dataLength = LoadLe32(bytes.data() + kTrailerDataLengthOffset);
  trailer.dataCrc32 = LoadLe32(bytes.data() + kTrailerDataCrc32Offset);
  trailer.dataOffset = LoadLe32(bytes.data() + kTrailerDataOffsetOffset);
  return trailer;
}

bool HasTrailerMagic(ReadFile& file) {
  const uint64_t size = file.Size();
  // Without this check, size - 4 would wrap around for a file of under four bytes.
  if (size < kTrailerSize) return false;
  uint8_t magic[4];
  return file.ReadAt(size - 4, magic) == Status::kOk && std::memcmp(magic, kTrailerMagic, 4) == 0;
}

Result<TrailerInfo> FindPatchData(ReadFile& file) {
  const uint64_t size = file.Size();
  if (size < kTrailerSize) return Status::kBadTrailer;
  uint8_t bytes[kTrailerSize];
  if (file.ReadAt(size - kTrailerSize, bytes) != Status::kOk) return Status::kIoError;
  Result<TrailerInfo> trailer = ParseTrailer(bytes);
  if (!trailer.ok()) return trailer.status();
  // The sum is taken in 64 bits so that it cannot wrap: offset 300 and length 1000 need a file of
  // exactly 1316 bytes.
  if (uint64_t(trailer->dataOffset) + trailer->dataLength + kTrailerSize != size) {
    return Status::kBadTrailer;
  }
  Bytes chunk(64 * 1024);
  uint32_t crc = 0;
  // Pieces of at most 64 KiB bound the memory used, and each CRC continues the one before; 100000
  // bytes are read as 65536, then 34464.
  for (uint64_t done = 0; done < trailer->dataLength;) {
    const size_t take = size_t(std::min<uint64_t>(chunk.size(), trailer->dataLength - done));
    std::span<uint8_t> piece(chunk.data(), take);
    if (file.ReadAt(trailer->dataOffset + done, piece) != Status::kOk) return Status::kIoError;
    crc = Crc32(piece, crc);
    done += take;
  }
  if (crc != trailer->dataCrc32) return Status::kBadTrailer;
  return trailer;
}

}  // namespace tilv2
