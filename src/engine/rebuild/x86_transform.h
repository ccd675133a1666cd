// The x86 transform: predicts how the references of a 32-bit PE image change when its code
// and data move, so a delta only pays for what really changed.
//
// A reference is a 4-byte field that names another place of the image:
//   rel32  the displacement of CALL (E8), JMP (E9) and Jcc (0F 80..8F) into executable code,
//          found by a linear scan of the executable sections
//   abs32  an absolute address listed in the image's base relocation table (HIGHLOW entries)
// When the delta copies a stretch of old content to a new position (an "add" record), each
// old reference in the stretch is rewritten as it would read if its target had moved the way
// the delta moved the content around it: the target's old file offset is carried through the
// delta's own records (the equivalences) to the new file offset, and from there, through the
// new image's section table, to a new address. The diff then holds only the references that
// did not move with their targets. The builder and the applier run the same code on the same
// input (the old file, the new section table carried in the patch, the decoded control
// records), so they predict the same bytes.
//
// In a patch, a delta with this transform carries the new image's layout (WritePeLayout) at
// the head of its control stream, before the control records.
//
// Memory: 8 bytes per old reference and 24 per equivalence (32 while the predictor is made),
// and two search tables of at most 256 KiB each; both counts are capped so the applier stays
// bounded (kMaxX86References, kMaxEquivalences).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/common/file_system.h"
#include "engine/common/monitor.h"
#include "engine/common/result.h"
#include "engine/rebuild/delta_apply.h"

namespace tilv2 {

inline constexpr size_t kMaxX86References = 1u << 21;  // 16 MiB of references at most
inline constexpr size_t kMaxEquivalences = 1u << 18;   // 6 MiB of equivalences at most
inline constexpr size_t kMaxPeSections = 96;
inline constexpr uint64_t kMaxX86ControlSize = 16u << 20;  // the decoded control stream

struct PeSection {
  uint32_t rva = 0;
  uint32_t rawOffset = 0;
  uint32_t extent = 0;       // bytes backed by the file: min(raw size, virtual size)
  uint32_t virtualSize = 0;  // bytes in memory (may exceed the extent: zero-filled tail)
  bool executable = false;
};

struct PeLayout {
  uint32_t imageBase = 0;
  uint32_t relocationRva = 0;
  uint32_t relocationSize = 0;
  std::vector<PeSection> sections;

  std::optional<uint32_t> RvaOfOffset(uint64_t offset) const;
  std::optional<uint64_t> OffsetOfRva(uint32_t rva) const;
  // Index of the section whose memory range holds `rva`.
  std::optional<size_t> SectionOfRva(uint32_t rva) const;
};

// The layout of a PE32 image for the i386 machine whose headers and section table lie in its
// first 4096 bytes. Anything else is kUnsupported (the transform is not used for it).
Result<PeLayout> ParsePeLayout(ReadFile& file);

// The part of a layout the applier needs for the new image (base and sections), as varints.
void WritePeLayout(const PeLayout& layout, Bytes& out);
// Mirror of WritePeLayout; consumes input only on success.
bool ReadPeLayout(ByteReader& reader, PeLayout& layout);

struct X86Reference {
  static constexpr uint32_t kAbsoluteBit = 0x80000000u;
  uint32_t fieldAndKind;  // file offset of the field; kAbsoluteBit set for abs32
  uint32_t value;         // the field's little-endian value in the file
  uint32_t Field() const { return fieldAndKind & ~kAbsoluteBit; }
  bool Absolute() const { return (fieldAndKind & kAbsoluteBit) != 0; }
};

// Every reference of the image, sorted by field offset, fields never overlapping. Reads the
// file sequentially in bounded chunks. kUnsupported when the image is 2 GiB or more or has
// more than kMaxX86References references.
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

// A stretch the delta copies: new[newStart + i] comes from old[oldStart + i], i < length.
struct Equivalence {
  uint64_t oldStart = 0;
  uint64_t newStart = 0;
  uint64_t length = 0;
};

// The stretches of a decoded control stream (docs/patch-format.md, delta streams), for
// content of the given sizes. kBadPatch when the records do not fit them; kUnsupported past
// kMaxEquivalences.
Result<std::vector<Equivalence>> EquivalencesOfControl(ByteView control, uint64_t oldSize,
                                                       uint64_t newSize);

class SectionFinder;
struct PredictionFinders;

// Narrows searches in a sequence sorted by a key: for each bucket of 2^shift keys (at most
// kMaxBuckets of them), where the first element with a key in the bucket or past it is.
class KeyBuckets {
 public:
  static constexpr uint64_t kMaxBuckets = 1u << 16;

  KeyBuckets() = default;
  template <typename Sorted, typename KeyOf>
  KeyBuckets(const Sorted& sorted, const KeyOf& keyOf) {
    const uint64_t lastKey = sorted.empty() ? 0 : uint64_t(keyOf(sorted.back()));
    while ((lastKey >> shift_) >= kMaxBuckets) ++shift_;
    const size_t buckets = size_t(lastKey >> shift_) + 1;
    first_.resize(buckets + 1);
    size_t at = 0;
    for (size_t b = 0; b <= buckets; ++b) {
      while (at < sorted.size() && (uint64_t(keyOf(sorted[at])) >> shift_) < b) ++at;
      first_[b] = uint32_t(at);
    }
  }

  // Index range [first, last) of a sequence of `size` elements outside which neither the
  // first element with a key of at least `key` nor the first with a key above it can lie
  // (either may be `last` itself).
  std::pair<size_t, size_t> Around(uint64_t key, size_t size) const {
    const uint64_t bucket = key >> shift_;
    if (first_.empty()) return {0, size};
    if (bucket + 1 >= first_.size()) return {first_.back(), size};
    return {first_[size_t(bucket)], first_[size_t(bucket) + 1]};
  }

 private:
  unsigned shift_ = 8;
  std::vector<uint32_t> first_;
};

class X86Predictor final : public AddSourceFilter {
 public:
  // `equivalences` in any order (sorted here by old start, then new start).
  X86Predictor(PeLayout oldLayout, PeLayout newLayout, std::vector<X86Reference> references,
               std::vector<Equivalence> equivalences);
  // With the old references still being found: Filter waits for those it needs.
  X86Predictor(PeLayout oldLayout, PeLayout newLayout, std::unique_ptr<ReferenceScan> scan,
               std::vector<Equivalence> equivalences);

  // `bytes` holds old[oldPos, oldPos + bytes.size()), about to be placed at new offset
  // `newPos`; rewrites, in place, the bytes of every reference field that overlaps it with the
  // value predicted for the new image.
  void Predict(uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const;

  // The value a reference would have if it lay at `newField` in the new image.
  uint32_t PredictedValue(const X86Reference& reference, uint64_t newField) const;

  // The reference's target as an address of the new image (rel32: the RVA; abs32: the value):
  // what the builder compares when it matches old against new.
  uint32_t ProjectedTarget(const X86Reference& reference) const;

  Status Filter(uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const override;

  const std::vector<X86Reference>& references() const { return references_; }

 private:
  struct Disjoint {  // whether no two sections overlap (SectionFinder)
    bool inFile = false;
    bool loaded = false;
    bool inImage = false;
  };
  // Predict over `references` (sorted); `bucketed`: they are references_, which the buckets
  // narrow searches in.
  void PredictWith(std::span<const X86Reference> references, bool bucketed, uint64_t oldPos,
                   uint64_t newPos, std::span<uint8_t> bytes) const;
  PredictionFinders Finders() const;
  std::optional<uint32_t> NewRvaOfOldTarget(const X86Reference& reference,
                                            PredictionFinders& finders) const;
  uint32_t PredictedValue(const X86Reference& reference, uint64_t newField,
                          PredictionFinders& finders) const;
  uint64_t MapOffset(uint64_t oldOffset) const;

  PeLayout old_;
  PeLayout new_;
  Disjoint oldDisjoint_, newDisjoint_;
  std::vector<X86Reference> references_;  // all of them, unless they come from scan_
  std::unique_ptr<ReferenceScan> scan_;
  std::vector<Equivalence> equivalences_;  // disjoint pieces, by old start
  KeyBuckets pieceBuckets_, referenceBuckets_;
};

}  // namespace tilv2

namespace tilv2 {

// What the applier needs for a delta with the x86 transform: the predictor, built from the
// old image and the whole decoded control stream (layout, then records), and where the
// records start in it. kUnsupported when the old file is not an image the transform covers.
struct X86Apply {
  std::unique_ptr<X86Predictor> predictor;
  size_t recordsOffset = 0;
};
// The old image of such a delta, looked at before its control stream is decoded: its layout
// and, given `scanFile` (the old file opened once more) where the layout allows, the scan of
// its references, already running while the control stream decodes and the delta runs.
struct X86OldImage {
  Result<PeLayout> layout = Status::kUnsupported;
  std::unique_ptr<ReferenceScan> scan;
};
X86OldImage OpenX86OldImage(ReadFile& old, std::unique_ptr<ReadFile> scanFile);
// Where the references are found here, `onScanned` hears of the scan (FindX86References).
Result<X86Apply> PrepareX86Apply(ReadFile& old, ByteView control, uint64_t newSize,
                                 X86OldImage image,
                                 const std::function<bool(uint64_t bytes)>& onScanned = {});
// The same with the references found first.
Result<X86Apply> PrepareX86Apply(ReadFile& old, ByteView control, uint64_t newSize);

}  // namespace tilv2
