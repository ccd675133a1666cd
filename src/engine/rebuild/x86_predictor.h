// The x86 transform's predictor (x86_transform.h): the stretches a delta copies (the
// equivalences) and, from them and the old image's references, the bytes each reference would
// hold in the new image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/common/result.h"
#include "engine/format/pe_layout.h"
#include "engine/rebuild/delta_apply.h"
#include "engine/rebuild/x86_references.h"

namespace tilv2 {

inline constexpr size_t kMaxEquivalences = 1u << 18;  // 6 MiB of equivalences at most
// An x86-64 delta may have more (a 50 MB DLL a year apart has a million): 96 MiB at most.
inline constexpr size_t kMaxX64Equivalences = 1u << 22;
inline size_t MaxEquivalences(const PeLayout& oldLayout) {
  return oldLayout.kind == ImageKind::kPe32 ? kMaxEquivalences : kMaxX64Equivalences;
}

// A stretch the delta copies: new[newStart + i] comes from old[oldStart + i], i < length.
struct Equivalence {
  uint64_t oldStart = 0;
  uint64_t newStart = 0;
  uint64_t length = 0;
};

// The stretches of a decoded control stream (docs/patch-format.md, delta streams), for
// content of the given sizes. kBadPatch when the records do not fit them; kUnsupported past
// `maxEquivalences`.
Result<std::vector<Equivalence>> EquivalencesOfControl(ByteView control, uint64_t oldSize,
                                                       uint64_t newSize,
                                                       size_t maxEquivalences = kMaxEquivalences);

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
