// The commit journal: what a run is about to change, written through to disk before the
// first change, and a commit mark written once every new file is in place. A later run that
// finds a journal finishes (after the mark) or undoes (before it) the interrupted run.
//
// Recovery never trusts which files are present: it compares each file's actual hash with
// the old and new hashes recorded here (see RecoverInterruptedRun in patch_apply.h).
//
// A plan holds one step per manifest entry at most, so its size follows from the patch
// format's limits (kMaxJournalPlanBody). It is written and read a piece at a time: neither
// side holds the whole record, whatever the number of steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/common/file_system.h"
#include "engine/common/result.h"
#include "engine/common/sha256.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

enum class StepKind : uint8_t {
  kModify = 1,           // target -> backup, staged -> target
  kAdd = 2,              // staged -> target
  kDelete = 3,           // target -> backup
  kCreateDirectory = 4,  // made before staging
  kRemoveDirectory = 5,  // removed after the commit mark, when empty
};

struct JournalStep {
  StepKind kind = StepKind::kModify;
  std::string path;
  uint64_t oldSize = 0;
  ContentDigest oldHash{};
  uint64_t newSize = 0;
  ContentDigest newHash{};
  // The old hash is the manifest's short one (its first bytes, the rest zero): the run took the
  // content from the file's size and proved it by hash before its first rename.
  bool oldHashShort = false;
  // A step written by an engine that knew contents by SHA-256: its hashes are these SHA-256s
  // (a short old one: its first 8 bytes, the rest zero) and oldHash and newHash are zero.
  // Every step of a journal is of the same kind.
  bool sha256Hashes = false;
  Sha256Digest oldSha256{};
  Sha256Digest newSha256{};
  friend bool operator==(const JournalStep&, const JournalStep&) = default;
};

struct Journal {
  Sha256Digest patchId{};          // the data hash (JournalPatchId)
  std::vector<JournalStep> steps;  // in commit order
  bool committed = false;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// A step's bytes in the plan's body: kind, flags, path length, path, two sizes, two hashes (each
// in a field of 32 bytes: the content hash then zeros, or a SHA-256).
inline constexpr uint64_t kJournalStepFixedBytes = 1 + 1 + 2 + 8 + 32 + 8 + 32;
constexpr uint64_t JournalStepBytes(uint64_t pathLength) {
  return kJournalStepFixedBytes + pathLength;
}
// The largest plan body a patch the format allows can need: the patch id and step count, a
// step per entry, and the entries' paths, which all lie in the manifest.
inline constexpr uint64_t kMaxJournalPlanBody =
    32 + 4 + uint64_t(kMaxEntryCount) * kJournalStepFixedBytes + kMaxManifestSize;
static_assert(kMaxJournalPlanBody < (uint64_t(1) << 32), "a record's length is a u32");

// The plan record (everything but the commit mark) and the commit mark, each a
// self-checking record: magic, type, length, body, CRC-32.
Bytes WriteJournalPlan(const Journal& journal);
Bytes WriteJournalCommitMark(const Sha256Digest& patchId);

// Writes the plan record of `stepCount` steps to `file`, a piece of at most 64 KiB at a time;
// `stepAt(i, step)` fills in step i (it is asked twice for each: once for the record's length).
// kUnsupported, before anything is written, for a plan larger than kMaxJournalPlanBody.
// `recordBytes`, when given, is set to the record's size.
Status WriteJournalPlan(WriteFile& file, const Sha256Digest& patchId, size_t stepCount,
                        const std::function<void(size_t, JournalStep&)>& stepAt,
                        uint64_t* recordBytes = nullptr);

// Reads a journal from a file a piece at a time: the record is checked whole (its CRC) when
// it is opened, and each step is read again from the file when it is asked for, in any order.
// It keeps the offset of each step (4 bytes a step) and a 64 KiB window of the file.
class JournalReader {
 public:
  explicit JournalReader(ReadFile& file) : file_(file) {}

  // kBadPatch when the plan record is torn: the bytes are none, only zeros, or a sound start of
  // a plan record that ends early (the run that wrote it stopped before its first change, as
  // the plan is written through before any). kChecksumMismatch when it is damaged: a whole
  // record that fails its CRC, a wrong magic or type, a body that does not parse; kBadPath for
  // a path the patch format would refuse; steps of both hash kinds in one plan are damage, too.
  // Damage says nothing of how far the run got. A torn or foreign commit mark counts as not
  // committed. kIoError when the file cannot be read.
  Status Open();

  const Sha256Digest& PatchId() const { return patchId_; }
  size_t StepCount() const { return offsets_.size(); }
  bool Committed() const { return committed_; }
  // Step `index` (< StepCount()), read from the file again.
  Result<JournalStep> Step(size_t index);

 private:
  // The `count` bytes at `offset`, through the window; false when the file cannot give them.
  bool Read(uint64_t offset, size_t count, ByteView& out);
  // Parses the step at `offset` of the file (with `checkPath`, its path by the patch's rules);
  // its encoded size in `size`.
  Status ParseStep(uint64_t offset, JournalStep& step, uint64_t& size, bool checkPath);
  bool AllZeros();
  // Whether the file holds every step the plan's head announces and a CRC after them.
  bool HoldsWholePlan();

  ReadFile& file_;
  Sha256Digest patchId_{};
  std::vector<uint32_t> offsets_;  // of each step in the file
  bool committed_ = false;
  Bytes window_;
  uint64_t windowOffset_ = 0;
};

// The whole journal held in `bytes`, with JournalReader's statuses.
Result<Journal> ParseJournal(ByteView bytes);

}  // namespace tilv2
