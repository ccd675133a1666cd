// Reader and writer of the updater trailer.
#include "engine/format/trailer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/common/crc32.h"
#include "engine/format/pe_headers.h"

namespace tilv2 {

namespace {

// A signing tool pads the file with zeros to this alignment before the certificate table.
constexpr uint64_t kCertificateTableAlignment = 8;

struct CertificateTable {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The certificate table entry (data directory 4; its address is a file offset) of a PE file,
// or nothing when the file is not a PE image or carries no certificate table.
std::optional<CertificateTable> ReadCertificateTable(ReadFile& file) {
  PeProblem problem;
  const Result<PeHeaders> headers = ReadPeHeaders(file, problem);
  if (!headers.ok()) return std::nullopt;
  const PeDirectory entry = headers->Directory(kPeCertificateDirectory);
  if (entry.size == 0) return std::nullopt;
  return CertificateTable{entry.address, entry.size};
}

}  // namespace

Result<uint64_t> TrailerEnd(ReadFile& file) {
  const uint64_t size = file.Size();
  const std::optional<CertificateTable> table = ReadCertificateTable(file);
  // Only a table that ends the file was added after the trailer; one inside the file came with
  // the executable image before the patch data was appended.
  if (!table || table->offset + table->size != size) return size;
  // The zero bytes before the table are padding: the trailer ends in "DKNJ", never in zero.
  uint8_t before[kCertificateTableAlignment];
  if (table->offset < kTrailerSize + kCertificateTableAlignment) return Status::kBadTrailer;
  const uint64_t from = table->offset - kCertificateTableAlignment;
  if (file.ReadAt(from, before) != Status::kOk) return Status::kIoError;
  uint64_t padding = 0;
  while (padding < kCertificateTableAlignment - 1 &&
         before[kCertificateTableAlignment - 1 - padding] == 0) {
    ++padding;
  }
  return table->offset - padding;
}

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
  Result<uint64_t> end = TrailerEnd(file);
  if (!end.ok() || *end < kTrailerSize) return false;
  uint8_t magic[4];
  return file.ReadAt(*end - 4, magic) == Status::kOk && std::memcmp(magic, kTrailerMagic, 4) == 0;
}

Result<TrailerInfo> FindPatchData(ReadFile& file) {
  Result<uint64_t> end = TrailerEnd(file);
  if (!end.ok()) return end.status();
  if (*end < kTrailerSize) return Status::kBadTrailer;
  uint8_t bytes[kTrailerSize];
  if (file.ReadAt(*end - kTrailerSize, bytes) != Status::kOk) return Status::kIoError;
  Result<TrailerInfo> trailer = ParseTrailer(bytes);
  if (!trailer.ok()) return trailer.status();
  if (uint64_t(trailer->dataOffset) + trailer->dataLength + kTrailerSize != *end) {
    return Status::kBadTrailer;
  }
  Bytes chunk(64 * 1024);
  uint32_t crc = 0;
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
