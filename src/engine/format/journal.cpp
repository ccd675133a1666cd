// Reader and writer of the commit journal's records.
#include "engine/format/journal.h"

#include <algorithm>
#include <cstring>

#include "engine/common/crc32.h"
#include "engine/common/relative_path.h"

namespace tilv2 {
namespace {

constexpr uint8_t kRecordMagic[4] = {'T', 'L', 'J', '1'};
constexpr uint8_t kPlanRecord = 1;
constexpr uint8_t kCommitRecord = 2;
constexpr uint8_t kShortOldHashFlag = 1;  // a step's flags: JournalStep::oldHashShort
// A step's flags: its hash fields hold content hashes. This engine sets it on every step; a step
// without it was written when contents were known by SHA-256, and its fields hold those.
constexpr uint8_t kContentHashFlag = 2;
constexpr size_t kHashFieldBytes = 32;
constexpr size_t kRecordHeaderSize = 12;     // magic, type, two reserved fields, bodyLength
constexpr uint64_t kPlanHeadBytes = 32 + 4;  // patch id, step count
constexpr size_t kPieceSize = 64 * 1024;     // written and read at a time

void WriteRecordHeader(ByteWriter& writer, uint8_t type, uint32_t bodyLength) {
  writer.WriteBytes(kRecordMagic);
  writer.WriteU8(type);
  writer.WriteU8(0);
  writer.WriteU16(0);
  writer.WriteU32(bodyLength);
}

void WriteStep(ByteWriter& writer, const JournalStep& step) {
  writer.WriteU8(uint8_t(step.kind));
  writer.WriteU8((step.sha256Hashes ? 0 : kContentHashFlag) |
                 (step.oldHashShort ? kShortOldHashFlag : 0));
  writer.WriteU16(uint16_t(step.path.size()));
  writer.WriteText(step.path);
  if (step.sha256Hashes) {
    static_assert(sizeof(Sha256Digest) == kHashFieldBytes);
    writer.WriteU64(step.oldSize);
    writer.WriteBytes(step.oldSha256);
    writer.WriteU64(step.newSize);
    writer.WriteBytes(step.newSha256);
    return;
  }
  static constexpr uint8_t kZeros[kHashFieldBytes - sizeof(ContentDigest)] = {};
  writer.WriteU64(step.oldSize);
  writer.WriteBytes(step.oldHash);
  writer.WriteBytes(kZeros);
  writer.WriteU64(step.newSize);
  writer.WriteBytes(step.newHash);
  writer.WriteBytes(kZeros);
}

// Reads a hash field: the content hash, then zeros.
bool ReadHashField(ByteReader& reader, ContentDigest& hash) {
  ByteView field;
  if (!reader.ReadBytes(kHashFieldBytes, field)) return false;
  std::copy_n(field.begin(), hash.size(), hash.begin());
  return std::all_of(field.begin() + hash.size(), field.end(), [](uint8_t b) { return b == 0; });
}

// A WriteFile that appends to bytes in memory.
class BytesFile final : public WriteFile {
 public:
  explicit BytesFile(Bytes& out) : out_(out) {}
  Status Write(std::span<const uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return Status::kOk;
  }
  Status Flush() override { return Status::kOk; }
  Status Close() override { return Status::kOk; }

 private:
  Bytes& out_;
};

}  // namespace

Status WriteJournalPlan(WriteFile& file, const Sha256Digest& patchId, size_t stepCount,
                        const std::function<void(size_t, JournalStep&)>& stepAt,
                        uint64_t* recordBytes) {
  uint64_t bodyLength = kPlanHeadBytes;
  JournalStep step;
  for (size_t i = 0; i < stepCount; ++i) {
    stepAt(i, step);
    if (step.path.size() > UINT16_MAX) return Status::kUnsupported;
    bodyLength += JournalStepBytes(step.path.size());
    if (bodyLength > kMaxJournalPlanBody) return Status::kUnsupported;
  }
  if (stepCount > UINT32_MAX) return Status::kUnsupported;
  if (recordBytes) *recordBytes = kRecordHeaderSize + bodyLength + 4;

  Bytes piece;
  piece.reserve(kPieceSize + JournalStepBytes(UINT16_MAX));
  ByteWriter writer(piece);
  uint32_t crc = 0;
  size_t crcFrom = sizeof(kRecordMagic);  // the CRC covers the record from its type on
  const auto writePiece = [&] {
    crc = Crc32(ByteView(piece).subspan(crcFrom), crc);
    crcFrom = 0;
    const Status status = file.Write(piece);
    piece.clear();
    return status;
  };
  WriteRecordHeader(writer, kPlanRecord, uint32_t(bodyLength));
  writer.WriteBytes(patchId);
  writer.WriteU32(uint32_t(stepCount));
  for (size_t i = 0; i < stepCount; ++i) {
    stepAt(i, step);
    WriteStep(writer, step);
    if (piece.size() >= kPieceSize) {
      if (Status s = writePiece(); s != Status::kOk) return s;
    }
  }
  crc = Crc32(ByteView(piece).subspan(crcFrom), crc);
  writer.WriteU32(crc);
  return file.Write(piece);
}

Bytes WriteJournalPlan(const Journal& journal) {
  Bytes out;
  BytesFile file(out);
  const Status status =
      WriteJournalPlan(file, journal.patchId, journal.steps.size(),
                       [&journal](size_t i, JournalStep& step) { step = journal.steps[i]; });
  if (status != Status::kOk) out.clear();
  return out;
}

Bytes WriteJournalCommitMark(const Sha256Digest& patchId) {
  Bytes out;
  ByteWriter writer(out);
  WriteRecordHeader(writer, kCommitRecord, uint32_t(patchId.size()));
  writer.WriteBytes(patchId);
  writer.WriteU32(Crc32(ByteView(out).subspan(sizeof(kRecordMagic))));
  return out;
}

bool JournalReader::Read(uint64_t offset, size_t count, ByteView& out) {
  const uint64_t size = file_.Size();
  if (offset > size || count > size - offset) return false;
  if (offset < windowOffset_ || offset + count > windowOffset_ + window_.size()) {
    // Steps are read forwards and backwards: a window that ends at the bytes asked for when
    // going back, one that starts at them when going on.
    const uint64_t length = std::max<uint64_t>(kPieceSize, count);
    uint64_t start = offset;
    if (offset < windowOffset_ && offset + count > length) start = offset + count - length;
    if (offset < windowOffset_ && offset + count <= length) start = 0;
    window_.resize(size_t(std::min(length, size - start)));
    windowOffset_ = start;
    if (file_.ReadAt(start, window_) != Status::kOk) {
      window_.clear();
      return false;
    }
  }
  out = ByteView(window_).subspan(size_t(offset - windowOffset_), count);
  return true;
}

bool JournalReader::AllZeros() {
  const uint64_t size = file_.Size();
  for (uint64_t at = 0; at < size; at += kPieceSize) {
    ByteView piece;
    if (!Read(at, size_t(std::min<uint64_t>(kPieceSize, size - at)), piece)) return false;
    if (!std::all_of(piece.begin(), piece.end(), [](uint8_t b) { return b == 0; })) return false;
  }
  return true;
}

Status JournalReader::ParseStep(uint64_t offset, JournalStep& step, uint64_t& size,
                                bool checkPath) {
  ByteView fixed;
  if (!Read(offset, 4, fixed)) return Status::kChecksumMismatch;
  const uint8_t kind = fixed[0], flags = fixed[1];
  const uint16_t pathLength = LoadLe16(fixed.data() + 2);
  size = JournalStepBytes(pathLength);
  ByteView rest;
  if (!Read(offset + 4, size_t(size - 4), rest)) return Status::kChecksumMismatch;
  if (kind < uint8_t(StepKind::kModify) || kind > uint8_t(StepKind::kRemoveDirectory) ||
      (flags & ~(kShortOldHashFlag | kContentHashFlag)) != 0) {
    return Status::kChecksumMismatch;
  }
  ByteReader reader(rest);
  ByteView path;
  step.kind = StepKind(kind);
  step.oldHashShort = (flags & kShortOldHashFlag) != 0;
  step.sha256Hashes = (flags & kContentHashFlag) == 0;
  const bool read = step.sha256Hashes
                        ? reader.ReadBytes(pathLength, path) && reader.ReadU64(step.oldSize) &&
                              reader.ReadInto(step.oldSha256) && reader.ReadU64(step.newSize) &&
                              reader.ReadInto(step.newSha256)
                        : reader.ReadBytes(pathLength, path) && reader.ReadU64(step.oldSize) &&
                              ReadHashField(reader, step.oldHash) && reader.ReadU64(step.newSize) &&
                              ReadHashField(reader, step.newHash);
  if (!read) return Status::kChecksumMismatch;
  // The fields of the other kind stay zero.
  if (step.sha256Hashes) {
    step.oldHash = step.newHash = ContentDigest{};
  } else {
    step.oldSha256 = step.newSha256 = Sha256Digest{};
  }
  step.path.assign(path.begin(), path.end());
  // The journal lies in the install directory: treat its paths as untrusted, too.
  if (checkPath && ValidateRelativePath(step.path) != Status::kOk) return Status::kBadPath;
  return Status::kOk;
}

bool JournalReader::HoldsWholePlan() {
  // A record cut short ends within its steps or its CRC; one whose every step and CRC are there
  // had its length damaged instead.
  ByteView planHead;
  if (!Read(kRecordHeaderSize, size_t(kPlanHeadBytes), planHead)) return false;
  const uint32_t count = LoadLe32(planHead.data() + 32);
  uint64_t at = kRecordHeaderSize + kPlanHeadBytes;
  JournalStep step;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t stepSize = 0;
    if (ParseStep(at, step, stepSize, false) != Status::kOk) return false;
    at += stepSize;
  }
  return at + 4 <= file_.Size();  // and the CRC after them
}

Status JournalReader::Open() {
  const uint64_t size = file_.Size();
  ByteView head;
  if (!Read(0, size_t(std::min<uint64_t>(size, kRecordHeaderSize)), head)) return Status::kIoError;
  // What a plan record being written when the process stopped leaves is torn: no bytes or
  // only zeros (space given to the file, its data never written), or the start of a plan
  // record (a sound header as far as it goes) that ends before the record does.
  const uint8_t planStart[8] = {'T', 'L', 'J', '1', kPlanRecord, 0, 0, 0};
  if (!head.empty() && std::memcmp(head.data(), planStart, std::min<size_t>(head.size(), 8)) != 0) {
    return AllZeros() ? Status::kBadPatch : Status::kChecksumMismatch;
  }
  if (size < kRecordHeaderSize) return Status::kBadPatch;
  const uint32_t length = LoadLe32(head.data() + 8);
  if (length > kMaxJournalPlanBody) return Status::kChecksumMismatch;
  const uint64_t end = kRecordHeaderSize + uint64_t(length);  // where the CRC lies
  if (size < end + 4) return HoldsWholePlan() ? Status::kChecksumMismatch : Status::kBadPatch;

  // From here the record is whole: whatever fails is damage, not tearing.
  uint32_t crc = 0;
  for (uint64_t at = sizeof(kRecordMagic); at < end; at += kPieceSize) {
    ByteView piece;
    if (!Read(at, size_t(std::min<uint64_t>(kPieceSize, end - at)), piece)) return Status::kIoError;
    crc = Crc32(piece, crc);
  }
  ByteView stored;
  if (!Read(end, 4, stored)) return Status::kIoError;
  if (LoadLe32(stored.data()) != crc) return Status::kChecksumMismatch;
  // A body that does not parse was not written by this engine.
  ByteView planHead;
  if (length < kPlanHeadBytes || !Read(kRecordHeaderSize, size_t(kPlanHeadBytes), planHead)) {
    return Status::kChecksumMismatch;
  }
  std::memcpy(patchId_.data(), planHead.data(), patchId_.size());
  const uint32_t count = LoadLe32(planHead.data() + 32);
  offsets_.clear();
  offsets_.reserve(
      size_t(std::min<uint64_t>(count, (length - kPlanHeadBytes) / kJournalStepFixedBytes)));
  uint64_t at = kRecordHeaderSize + kPlanHeadBytes;
  JournalStep step;
  bool sha256Hashes = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t stepSize = 0;
    if (at >= end) return Status::kChecksumMismatch;
    if (Status s = ParseStep(at, step, stepSize, true); s != Status::kOk) return s;
    if (stepSize > end - at) return Status::kChecksumMismatch;
    // One engine wrote the plan: its steps know contents by one hash.
    if (i == 0) sha256Hashes = step.sha256Hashes;
    if (step.sha256Hashes != sha256Hashes) return Status::kChecksumMismatch;
    offsets_.push_back(uint32_t(at));
    at += stepSize;
  }
  if (at != end) return Status::kChecksumMismatch;

  // A commit mark counts only when it is whole and names this plan's patch.
  const uint64_t markAt = end + 4, markSize = kRecordHeaderSize + patchId_.size() + 4;
  committed_ = false;
  ByteView mark;
  if (size - markAt >= markSize && Read(markAt, size_t(markSize), mark)) {
    const uint8_t markStart[8] = {'T', 'L', 'J', '1', kCommitRecord, 0, 0, 0};
    committed_ = std::memcmp(mark.data(), markStart, 8) == 0 &&
                 LoadLe32(mark.data() + 8) == patchId_.size() &&
                 std::memcmp(mark.data() + kRecordHeaderSize, patchId_.data(), 32) == 0 &&
                 LoadLe32(mark.data() + markSize - 4) ==
                     Crc32(mark.subspan(sizeof(kRecordMagic), markSize - 8));
  }
  return Status::kOk;
}

Result<JournalStep> JournalReader::Step(size_t index) {
  JournalStep step;
  uint64_t size = 0;
  // Open checked every step, paths included: what fails now is a file that changed under it.
  const Status status = ParseStep(offsets_.at(index), step, size, false);
  if (status != Status::kOk) return Status::kIoError;
  return step;
}

Result<Journal> ParseJournal(ByteView bytes) {
  MemoryReadFile file(bytes);
  JournalReader reader(file);
  if (Status s = reader.Open(); s != Status::kOk) return s;
  Journal journal;
  journal.patchId = reader.PatchId();
  journal.committed = reader.Committed();
  for (size_t i = 0; i < reader.StepCount(); ++i) {
    Result<JournalStep> step = reader.Step(i);
    if (!step.ok()) return step.status();
    journal.steps.push_back(std::move(*step));
  }
  return journal;
}

}  // namespace tilv2
