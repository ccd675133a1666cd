// Reader and writer of the commit journal's records.
#include "journal.h"

#include <algorithm>
#include <cstring>

#include "crc32.h"
#include "relative_path.h"

namespace tilv2 {
namespace {

constexpr uint8_t kRecordMagic[4] = {'T', 'L', 'J', '1'};
constexpr uint8_t kPlanRecord = 1;
constexpr uint8_t kCommitRecord = 2;
constexpr uint8_t kShortOldHashFlag = 1;  // a step's flags: JournalStep::oldHashShort
constexpr uint32_t kMaxRecordBody = 64u << 20;

Bytes WriteRecord(uint8_t type, const Bytes& body) {
  Bytes out;
  ByteWriter writer(out);
  writer.WriteBytes(kRecordMagic);
  writer.WriteU8(type);
  writer.WriteU8(0);
  writer.WriteU16(0);
  writer.WriteU32(uint32_t(body.size()));
  writer.WriteBytes(body);
  writer.WriteU32(Crc32(ByteView(out).subspan(4)));
  return out;
}

constexpr size_t kRecordHeaderSize = 12;  // magic, type, two reserved fields, bodyLength

// Reads one record; false when it is missing, torn or corrupt.
bool ReadRecord(ByteReader& reader, uint8_t& type, ByteView& body) {
  ByteReader probe = reader;
  ByteView magic, covered;
  uint8_t reserved8 = 0;
  uint16_t reserved16 = 0;
  uint32_t length = 0, crc = 0;
  const size_t start = probe.Position();
  if (!probe.ReadBytes(4, magic) || std::memcmp(magic.data(), kRecordMagic, 4) != 0 ||
      !probe.ReadU8(type) || !probe.ReadU8(reserved8) || !probe.ReadU16(reserved16) ||
      !probe.ReadU32(length) || length > kMaxRecordBody || !probe.ReadBytes(length, body)) {
    return false;
  }
  const size_t coveredLength = probe.Position() - start - 4;
  if (!probe.ReadU32(crc)) return false;
  covered = ByteView(magic.data() + 4, coveredLength);
  if (crc != Crc32(covered) || reserved8 != 0 || reserved16 != 0) return false;
  reader = probe;
  return true;
}

// Whether `bytes` are what a plan record being written when the process stopped leaves: no
// bytes or only zeros (space given to the file, its data never written), or the start of a
// plan record (a sound header as far as it goes) that ends before the record does.
bool IsTornPlan(ByteView bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return true;
  uint8_t header[kRecordHeaderSize] = {'T', 'L', 'J', '1', kPlanRecord, 0, 0, 0};
  const size_t known = std::min(bytes.size(), size_t(8));  // magic, type and reserved fields
  if (std::memcmp(bytes.data(), header, known) != 0) return false;
  if (bytes.size() < kRecordHeaderSize) return true;
  std::memcpy(header, bytes.data(), kRecordHeaderSize);
  const uint32_t length = LoadLe32(header + 8);
  return length <= kMaxRecordBody && bytes.size() < kRecordHeaderSize + length + 4;
}

}  // namespace

Bytes WriteJournalPlan(const Journal& journal) {
  Bytes body;
  ByteWriter writer(body);
  writer.WriteBytes(journal.patchId);
  writer.WriteU32(uint32_t(journal.steps.size()));
  for (const JournalStep& step : journal.steps) {
    writer.WriteU8(uint8_t(step.kind));
    writer.WriteU8(step.oldHashShort ? kShortOldHashFlag : 0);
    writer.WriteU16(uint16_t(step.path.size()));
    writer.WriteText(step.path);
    writer.WriteU64(step.oldSize);
    writer.WriteBytes(step.oldSha256);
    writer.WriteU64(step.newSize);
    writer.WriteBytes(step.newSha256);
  }
  return WriteRecord(kPlanRecord, body);
}

Bytes WriteJournalCommitMark(const Sha256Digest& patchId) {
  return WriteRecord(kCommitRecord, Bytes(patchId.begin(), patchId.end()));
}

Result<Journal> ParseJournal(ByteView bytes) {
  ByteReader reader(bytes);
  uint8_t type = 0;
  ByteView body;
  if (!ReadRecord(reader, type, body) || type != kPlanRecord) {
    return IsTornPlan(bytes) ? Status::kBadPatch : Status::kChecksumMismatch;
  }
  // From here the record is whole and its CRC holds: a body that does not parse was not
  // written by this engine, which is damage, not tearing.
  Journal journal;
  ByteReader plan(body);
  uint32_t count = 0;
  if (!plan.ReadInto(journal.patchId) || !plan.ReadU32(count)) return Status::kChecksumMismatch;
  for (uint32_t i = 0; i < count; ++i) {
    JournalStep step;
    uint8_t kind = 0, flags = 0;
    uint16_t pathLength = 0;
    ByteView path;
    if (!plan.ReadU8(kind) || !plan.ReadU8(flags) || !plan.ReadU16(pathLength) ||
        !plan.ReadBytes(pathLength, path) || !plan.ReadU64(step.oldSize) ||
        !plan.ReadInto(step.oldSha256) || !plan.ReadU64(step.newSize) ||
        !plan.ReadInto(step.newSha256)) {
      return Status::kChecksumMismatch;
    }
    if (kind < uint8_t(StepKind::kModify) || kind > uint8_t(StepKind::kRemoveDirectory) ||
        (flags & ~kShortOldHashFlag) != 0) {
      return Status::kChecksumMismatch;
    }
    step.kind = StepKind(kind);
    step.oldHashShort = (flags & kShortOldHashFlag) != 0;
    step.path.assign(path.begin(), path.end());
    // The journal lies in the install directory: treat its paths as untrusted, too.
    if (ValidateRelativePath(step.path) != Status::kOk) return Status::kBadPath;
    journal.steps.push_back(std::move(step));
  }
  if (!plan.AtEnd()) return Status::kChecksumMismatch;
  if (ReadRecord(reader, type, body) && type == kCommitRecord && body.size() == 32 &&
      std::memcmp(body.data(), journal.patchId.data(), 32) == 0) {
    journal.committed = true;
  }
  return journal;
}

}  // namespace tilv2
