// The commit journal: what a run is about to change, written through to disk before the
// first change, and a commit mark written once every new file is in place. A later run that
// finds a journal finishes (after the mark) or undoes (before it) the interrupted run.
//
// Recovery never trusts which files are present: it compares each file's actual hash with
// the old and new hashes recorded here (see RecoverInterruptedRun in patch_apply.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_io.h"
#include "result.h"
#include "sha256.h"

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
  Sha256Digest oldSha256{};
  uint64_t newSize = 0;
  Sha256Digest newSha256{};
  // The old hash is the manifest's short one (its first bytes, the rest zero): the run took the
  // content from the file's size and proved it by hash before its first rename.
  bool oldHashShort = false;
  friend bool operator==(const JournalStep&, const JournalStep&) = default;
};

struct Journal {
  Sha256Digest patchId{};          // the manifest's SHA-256
  std::vector<JournalStep> steps;  // in commit order
  bool committed = false;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// The plan record (everything but the commit mark) and the commit mark, each a
// self-checking record: magic, type, length, body, CRC-32.
Bytes WriteJournalPlan(const Journal& journal);
Bytes WriteJournalCommitMark(const Sha256Digest& patchId);

// kBadPatch when the plan record is torn: the bytes are none, only zeros, or a sound start of a
// plan record that ends early (the run that wrote it stopped before its first change, as the
// plan is written through before any). kChecksumMismatch when it is damaged: a whole record
// that fails its CRC, a wrong magic or type, a body that does not parse; kBadPath for a path
// the patch format would refuse. Damage says nothing of how far the run got. A torn or
// foreign commit mark counts as not committed.
Result<Journal> ParseJournal(ByteView bytes);

}  // namespace tilv2
