// The equivalences of a delta's records and the prediction of moved references.
#include "engine/rebuild/x86_predictor.h"

#include <algorithm>
#include <tuple>

#include "engine/format/control_records.h"

namespace tilv2 {

// The finders one run of predictions uses: a field's section is rarely its target's.
struct PredictionFinders {
  SectionFinder oldFields, oldTargets, newTargets, newFields;
};

Result<std::vector<Equivalence>> EquivalencesOfControl(ByteView control, uint64_t oldSize,
                                                       uint64_t newSize, size_t maxEquivalences) {
  ByteReader reader(control);
  ControlBytes bytes(reader);
  ControlReader<ControlBytes> records(bytes);
  // A record takes three varints, a byte at least each: reserved for as many stretches as the
  // stream can hold, the vector is never copied as it grows (its untouched pages cost no memory).
  std::vector<Equivalence> equivalences;
  equivalences.reserve(std::min<size_t>(maxEquivalences, control.size() / 3));
  uint64_t cursor = 0, written = 0;
  while (!records.AtEnd()) {
    ControlRecord record;
    if (Status s = records.Read(record); s != Status::kOk) return s;
    const int64_t move = record.seek;
    const uint64_t add = record.addLength, copy = record.copyLength;
    if (move < 0 ? uint64_t(-(move + 1)) + 1 > cursor : uint64_t(move) > oldSize - cursor) {
      return Status::kBadPatch;
    }
    cursor = uint64_t(int64_t(cursor) + move);
    if (add > oldSize - cursor || add > newSize - written) return Status::kBadPatch;
    if (add) {
      if (equivalences.size() >= maxEquivalences) return Status::kUnsupported;
      equivalences.push_back({cursor, written, add});
    }
    cursor += add;
    written += add;
    if (copy > newSize - written) return Status::kBadPatch;
    written += copy;
  }
  return equivalences;
}

X86Predictor::X86Predictor(PeLayout oldLayout, PeLayout newLayout,
                           std::vector<X86Reference> references,
                           std::vector<Equivalence> equivalences)
    : old_(std::move(oldLayout)),
      new_(std::move(newLayout)),
      oldDisjoint_{SectionsDisjoint(old_, PeSpan::kFile), SectionsDisjoint(old_, PeSpan::kLoaded),
                   SectionsDisjoint(old_, PeSpan::kImage)},
      newDisjoint_{SectionsDisjoint(new_, PeSpan::kFile), SectionsDisjoint(new_, PeSpan::kLoaded),
                   SectionsDisjoint(new_, PeSpan::kImage)},
      references_(std::move(references)) {
  // One shift per old offset: where stretches overlap in the old content, the longest wins
  // (short stretches are often chance matches elsewhere; ties go to the lower old start, then
  // the lower new start). A sweep along the old content keeps the stretches that cover it in
  // a heap, the winner on top; a stretch that has ended leaves when it reaches the top.
  // Pieces are disjoint and sorted; neighbours with one shift are one piece, which maps every
  // offset the same way.
  const auto loses = [](const Equivalence* a, const Equivalence* b) {
    if (a->length != b->length) return a->length < b->length;
    return a->oldStart != b->oldStart ? a->oldStart > b->oldStart : a->newStart > b->newStart;
  };
  std::sort(equivalences.begin(), equivalences.end(),
            [](const Equivalence& a, const Equivalence& b) { return a.oldStart < b.oldStart; });
  // Each piece begins where a stretch begins or ends: at most two pieces a stretch, reserved so
  // the pieces are never copied as they grow (pages not reached cost no memory).
  equivalences_.reserve(2 * equivalences.size());
  std::vector<const Equivalence*> covering;  // a heap by `loses`
  const auto endOf = [](const Equivalence* e) { return e->oldStart + e->length; };
  size_t next = 0;
  uint64_t pos = 0;
  for (;;) {
    while (!covering.empty() && endOf(covering.front()) <= pos) {
      std::pop_heap(covering.begin(), covering.end(), loses);
      covering.pop_back();
    }
    if (covering.empty()) {
      if (next == equivalences.size()) break;
      pos = std::max(pos, equivalences[next].oldStart);
    }
    for (; next < equivalences.size() && equivalences[next].oldStart <= pos; ++next) {
      if (equivalences[next].length == 0) continue;
      covering.push_back(&equivalences[next]);
      std::push_heap(covering.begin(), covering.end(), loses);
    }
    if (covering.empty()) continue;
    const Equivalence& top = *covering.front();
    uint64_t until = endOf(&top);
    if (next < equivalences.size()) until = std::min(until, equivalences[next].oldStart);
    const uint64_t newStart = top.newStart + (pos - top.oldStart);
    if (!equivalences_.empty() &&
        equivalences_.back().oldStart + equivalences_.back().length == pos &&
        equivalences_.back().newStart - equivalences_.back().oldStart == newStart - pos) {
      equivalences_.back().length += until - pos;
    } else {
      equivalences_.push_back({pos, newStart, until - pos});
    }
    pos = until;
  }
  pieceBuckets_ = KeyBuckets(equivalences_, [](const Equivalence& e) { return e.oldStart; });
  referenceBuckets_ = KeyBuckets(references_, [](const X86Reference& r) { return r.Field(); });
}

uint64_t X86Predictor::MapOffset(uint64_t oldOffset) const {
  // The last stretch starting at or before the offset: inside it the offset moved with it,
  // past its end (content the delta did not copy) its shift is the best guess.
  const auto [first, last] = pieceBuckets_.Around(oldOffset, equivalences_.size());
  const auto after = std::upper_bound(
      equivalences_.begin() + std::ptrdiff_t(first), equivalences_.begin() + std::ptrdiff_t(last),
      oldOffset, [](uint64_t offset, const Equivalence& e) { return offset < e.oldStart; });
  if (after == equivalences_.begin()) return oldOffset;
  const Equivalence& e = *(after - 1);
  return oldOffset - e.oldStart + e.newStart;
}

PredictionFinders X86Predictor::Finders() const {
  const auto finder = [](const PeLayout& layout, const Disjoint& d) {
    return SectionFinder(layout, d.inFile, d.loaded, d.inImage);
  };
  return {finder(old_, oldDisjoint_), finder(old_, oldDisjoint_), finder(new_, newDisjoint_),
          finder(new_, newDisjoint_)};
}

std::optional<uint32_t> X86Predictor::NewRvaOfOldTarget(const X86Reference& reference,
                                                        PredictionFinders& finders) const {
  uint32_t targetRva = 0;
  if (reference.Absolute()) {
    targetRva = reference.value - old_.imageBase;
  } else {
    const std::optional<uint32_t> fieldRva = finders.oldFields.RvaOfOffset(reference.Field());
    if (!fieldRva) return std::nullopt;
    targetRva = *fieldRva + 4 + reference.value;
  }
  if (const std::optional<uint64_t> offset = finders.oldTargets.OffsetOfRva(targetRva)) {
    return finders.newTargets.RvaOfOffset(MapOffset(*offset));
  }
  // A target in memory only (a zero-filled tail): it moves with its section.
  const std::optional<size_t> section = finders.oldTargets.SectionOfRva(targetRva);
  if (!section || *section >= new_.sections.size()) return std::nullopt;
  return targetRva - old_.sections[*section].rva + new_.sections[*section].rva;
}

uint32_t X86Predictor::PredictedValue(const X86Reference& reference, uint64_t newField,
                                      PredictionFinders& finders) const {
  const std::optional<uint32_t> target = NewRvaOfOldTarget(reference, finders);
  if (!target) return reference.value;
  if (reference.Absolute()) return new_.imageBase + *target;
  const std::optional<uint32_t> fieldRva = finders.newFields.RvaOfOffset(newField);
  if (!fieldRva) return reference.value;
  return *target - (*fieldRva + 4);
}

uint32_t X86Predictor::PredictedValue(const X86Reference& reference, uint64_t newField) const {
  PredictionFinders finders = Finders();
  return PredictedValue(reference, newField, finders);
}

uint32_t X86Predictor::ProjectedTarget(const X86Reference& reference) const {
  PredictionFinders finders = Finders();
  const std::optional<uint32_t> target = NewRvaOfOldTarget(reference, finders);
  if (reference.Absolute()) return target ? new_.imageBase + *target : reference.value;
  if (target) return *target;
  const std::optional<uint32_t> fieldRva = old_.RvaOfOffset(reference.Field());
  return fieldRva ? *fieldRva + 4 + reference.value : reference.value;
}

X86Predictor::X86Predictor(PeLayout oldLayout, PeLayout newLayout,
                           std::unique_ptr<ReferenceScan> scan,
                           std::vector<Equivalence> equivalences)
    : X86Predictor(std::move(oldLayout), std::move(newLayout), std::vector<X86Reference>(),
                   std::move(equivalences)) {
  scan_ = std::move(scan);
}

void X86Predictor::Predict(uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const {
  PredictWith(references_, true, oldPos, newPos, bytes);
}

Status X86Predictor::Filter(uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const {
  if (!scan_) {
    Predict(oldPos, newPos, bytes);
    return Status::kOk;
  }
  Result<std::span<const X86Reference>> known = scan_->Until(oldPos + bytes.size());
  if (!known.ok()) {
    // As when the references are found before the delta: an old file the transform does not
    // cover is the patch's fault.
    return known.status() == Status::kUnsupported ? Status::kBadPatch : known.status();
  }
  PredictWith(*known, false, oldPos, newPos, bytes);
  return Status::kOk;
}

void X86Predictor::PredictWith(std::span<const X86Reference> references, bool bucketed,
                               uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const {
  if (bytes.empty()) return;
  const uint64_t from = oldPos >= 3 ? oldPos - 3 : 0;
  size_t first = 0, last = references.size();
  if (bucketed) std::tie(first, last) = referenceBuckets_.Around(from, references.size());
  auto it = std::lower_bound(references.begin() + std::ptrdiff_t(first),
                             references.begin() + std::ptrdiff_t(last), from,
                             [](const X86Reference& r, uint64_t pos) { return r.Field() < pos; });
  const uint64_t end = oldPos + bytes.size();
  PredictionFinders finders = Finders();
  for (; it != references.end() && it->Field() < end; ++it) {
    const uint64_t field = it->Field();
    if (field + newPos < oldPos) continue;  // would start before the new file
    const uint32_t value = PredictedValue(*it, field + newPos - oldPos, finders);
    if (value == it->value) continue;
    for (uint64_t k = 0; k < 4; ++k) {
      const uint64_t pos = field + k;
      if (pos >= oldPos && pos < end) bytes[size_t(pos - oldPos)] = uint8_t(value >> (8 * k));
    }
  }
}

}  // namespace tilv2
