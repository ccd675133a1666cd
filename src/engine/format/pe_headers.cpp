// The PE header reader: DOS header, COFF header, optional header, data directories and
// section table, each read only once the file is known to hold it.
#include "engine/format/pe_headers.h"

#include "engine/common/byte_io.h"

namespace tilv2 {
namespace {

constexpr uint64_t kDosPointerAt = 0x3C;
constexpr uint64_t kCoffHeaderBytes = 20;
constexpr uint32_t kPeSignature = 0x00004550u;  // "PE\0\0"

// Reads within the file's size, so that a read past it is told apart from a failed one.
class HeaderReads {
 public:
  explicit HeaderReads(ReadFile& file) : file_(file), size_(file.Size()) {}

  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // Reads `out.size()` bytes at `offset`: false when the file does not hold them, or when the
  // read fails (status() then says how).
  bool Read(uint64_t offset, std::span<uint8_t> out) {
    if (!Has(offset, out.size())) return false;
    status_ = file_.ReadAt(offset, out);
    return status_ == Status::kOk;
  }
  std::optional<uint16_t> U16(uint64_t offset) {
    uint8_t bytes[2];
    if (!Read(offset, bytes)) return std::nullopt;
    return LoadLe16(bytes);
  }
  std::optional<uint32_t> U32(uint64_t offset) {
    uint8_t bytes[4];
    if (!Read(offset, bytes)) return std::nullopt;
    return LoadLe32(bytes);
  }
  Status status() const { return status_; }

 private:
  ReadFile& file_;
  const uint64_t size_;
  Status status_ = Status::kOk;
};

}  // namespace

Result<PeHeaders> ReadPeHeaders(ReadFile& file, PeProblem& problem) {
  HeaderReads reads(file);
  const auto refuse = [&](PeProblem why) -> Status {
    if (reads.status() != Status::kOk) {
      problem = PeProblem::kUnreadable;
      return reads.status();
    }
    problem = why;
    return Status::kUnsupported;
  };
  problem = PeProblem::kNone;
  if (reads.U16(0) != 0x5A4D) return refuse(PeProblem::kNoDosSignature);
  const auto pe = reads.U32(kDosPointerAt);
  if (!pe || reads.U32(*pe) != kPeSignature) return refuse(PeProblem::kNoPeSignature);

  PeHeaders headers;
  headers.signatureOffset = *pe;
  const uint64_t coffAt = *pe + 4;
  const uint64_t optionalAt = coffAt + kCoffHeaderBytes;
  uint8_t coff[kCoffHeaderBytes];
  const auto magic = reads.Read(coffAt, coff) ? reads.U16(optionalAt) : std::nullopt;
  if (!magic) return refuse(PeProblem::kHeadersCut);
  headers.machine = LoadLe16(coff);
  const uint16_t sectionCount = LoadLe16(coff + 2);
  headers.optionalHeaderSize = LoadLe16(coff + 16);
  Bytes optional(headers.optionalHeaderSize);
  if (!reads.Read(optionalAt, optional)) return refuse(PeProblem::kHeadersCut);
  if (*magic != uint16_t(PeFormat::kPe32) && *magic != uint16_t(PeFormat::kPe32Plus)) {
    return refuse(PeProblem::kUnknownOptionalHeader);
  }
  headers.format = PeFormat(*magic);
  const bool wide = headers.format == PeFormat::kPe32Plus;
  // The fields up to NumberOfRvaAndSizes: 96 bytes in PE32, 112 in PE32+ (the stack and heap
  // sizes and ImageBase are 64-bit there, and there is no BaseOfData).
  const size_t countAt = wide ? 108 : 92;
  if (optional.size() < countAt + 4) return refuse(PeProblem::kOptionalHeaderCut);
  headers.imageBase = wide ? LoadLe64(&optional[24]) : LoadLe32(&optional[28]);
  headers.sizeOfHeaders = LoadLe32(&optional[60]);
  headers.declaredDirectories = LoadLe32(&optional[countAt]);
  const size_t fitting = (optional.size() - countAt - 4) / 8;
  const size_t count = std::min<uint64_t>(headers.declaredDirectories, fitting);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = &optional[countAt + 4 + 8 * i];
    headers.directories.push_back({LoadLe32(entry), LoadLe32(entry + 4)});
  }

  headers.sectionTableOffset = optionalAt + headers.optionalHeaderSize;
  Bytes table(size_t{kPeSectionHeaderBytes} * sectionCount);
  if (!reads.Read(headers.sectionTableOffset, table)) return refuse(PeProblem::kSectionTableCut);
  for (size_t i = 0; i < sectionCount; ++i) {
    const uint8_t* s = &table[kPeSectionHeaderBytes * i];
    headers.sections.push_back(
        {LoadLe32(s + 8), LoadLe32(s + 12), LoadLe32(s + 16), LoadLe32(s + 20), LoadLe32(s + 36)});
  }
  return headers;
}

}  // namespace tilv2
