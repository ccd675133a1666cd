// The references of a 32-bit PE image that the x86 transform predicts (x86_transform.h):
// rel32 branch displacements found by a scan of the executable sections, abs32 addresses
// listed in the base relocation table; found at once, or on a thread ahead of the delta.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/common/monitor.h"
#include "engine/common/result.h"
#include "engine/format/pe_layout.h"

namespace tilv2 {

inline constexpr size_t kMaxX86References = 1u << 21;  // 16 MiB of references at most

struct X86Reference {
  static constexpr uint32_t kAbsoluteBit = 0x80000000u;
  uint32_t fieldAndKind;  // file offset of the field; kAbsoluteBit set for abs32
  uint32_t value;         // the field's little-endian value in the file
  uint32_t Field() const { return fieldAndKind & ~kAbsoluteBit; }
  bool Absolute() const { return (fieldAndKind & kAbsoluteBit) != 0; }
};

// Every reference of the image, sorted by field offset, fields never overlapping; for an
// x86-64 layout (x64_layout.h) those of x64_references.h. Reads the file sequentially in
// bounded chunks. kUnsupported when the image is 2 GiB or more or has more references than
// its kind allows (kMaxX86References; kMaxX64References for x86-64).
// `onScanned` (may be empty) hears of the bytes scanned as the scan goes; its false stops the
// scan (kStopped).
Result<std::vector<X86Reference>> FindX86References(
    ReadFile& file, const PeLayout& layout,
    const std::function<bool(uint64_t bytes)>& onScanned = {});

// The references FindX86References finds, in the same order, found on a thread of their own
// (reading `file`, which nothing else reads meanwhile) and handed out as the scan passes
// them: an applier that predicts stretches of the old content mostly in order then waits
// only for the references of the stretch it is at. Only for layouts whose sections do not
// share bytes of the file (Streams), where the scan finds the references in field order.
// Destruction stops the thread wherever it is.
class ReferenceScan {
 public:
  static bool Streams(const PeLayout& layout);
  ReferenceScan(std::unique_ptr<ReadFile> file, PeLayout layout);
  ~ReferenceScan();
  ReferenceScan(const ReferenceScan&) = delete;
  ReferenceScan& operator=(const ReferenceScan&) = delete;

  // Waits until every reference whose field begins before `offset` is known, then the
  // references known (sorted, each final); the scan's failure (FindX86References's) if it
  // failed.
  Result<std::span<const X86Reference>> Until(uint64_t offset);

 private:
  void Run();
  // Hands out what is found so far; false when the scan is to stop.
  bool Publish(uint64_t knownUntil, bool done, Status status);

  std::unique_ptr<ReadFile> file_;
  const PeLayout layout_;
  // Reserved for the most references there may be, so it never moves: the thread appends past
  // `published_` while readers read below it.
  std::vector<X86Reference> found_;
  Monitor monitor_;  // guards what follows
  size_t published_ = 0;
  uint64_t knownUntil_ = 0;
  bool done_ = false;
  int waiting_ = 0;  // readers waiting for more: woken when there is
  bool stop_ = false;
  Status status_ = Status::kOk;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace tilv2
