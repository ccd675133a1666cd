// Delta builder: bsdiff's scan over a match index of the old content, per segment, in parallel.
#include "engine/builder/delta_build.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <iterator>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "engine/builder/build_meter.h"
#include "engine/builder/delta_records.h"
#include "engine/builder/lzma_compress.h"
#include "engine/builder/match_index.h"
#include "engine/builder/zstd_compress.h"
#include "engine/format/control_records.h"
#include "engine/format/pe_layout.h"
#include "engine/rebuild/delta_apply.h"
#include "engine/rebuild/x86_transform.h"

namespace tilv2 {
namespace {

static_assert(kMaxX86DeltaEquivalences == kMaxEquivalences);
static_assert(kMaxX64DeltaEquivalences == kMaxX64Equivalences);

// How many times the x86 matching is redone with the targets projected through the previous
// matching (BuildX86Delta).
constexpr int kProjectedPasses = 2;

struct SegmentOutput {
  std::vector<DeltaRecord> records;
};

// bsdiff's scan over new[begin, end): find a match that beats the current alignment by more
// than 8 bytes, then split the stretch since the last match into an approximate forward
// extension of the last match (diff), a backward extension of the new match (diff), and
// what lies between (extra).
void ScanSegment(const MatchIndex* index, ByteView old, ByteView newData, uint64_t begin,
                 uint64_t end, SegmentOutput& out) {
  const int64_t oldSize = int64_t(old.size());
  const int64_t newSize = int64_t(end);  // matches never run past the segment's end
  int64_t scan = int64_t(begin), length = 0, position = 0;
  // A segment starts aligned with the same offset of the old file, where the previous
  // segment's scan would have been for a file changed in place.
  int64_t lastScan = scan, lastPosition = std::min<int64_t>(scan, oldSize),
          lastOffset = lastPosition - scan;
  auto oldAt = [&](int64_t i) { return old[size_t(i)]; };
  auto newAt = [&](int64_t i) { return newData[size_t(i)]; };
  while (scan < newSize) {
    int64_t oldScore = 0;
    int64_t scoreScan = scan += length;
    for (; scan < newSize; ++scan) {
      uint64_t found = 0;
      const int64_t aligned = scan + lastOffset;
      length = index ? int64_t(index->LongestMatch(
                           newData.subspan(size_t(scan), size_t(newSize - scan)),
                           aligned >= 0 ? uint64_t(aligned) : uint64_t(oldSize), found))
                     : 0;
      position = int64_t(found);
      for (; scoreScan < scan + length; ++scoreScan) {
        if (scoreScan + lastOffset < oldSize && scoreScan + lastOffset >= 0 &&
            oldAt(scoreScan + lastOffset) == newAt(scoreScan)) {
          ++oldScore;
        }
      }
      if ((length == oldScore && length != 0) || length > oldScore + 8) break;
      if (scan + lastOffset < oldSize && scan + lastOffset >= 0 &&
          oldAt(scan + lastOffset) == newAt(scan)) {
        --oldScore;
      }
    }
    if (length == oldScore && scan != newSize) continue;

    // Forward extension of the previous match.
    int64_t forward = 0;
    {
      int64_t same = 0, best = 0;
      for (int64_t i = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
        if (oldAt(lastPosition + i) == newAt(lastScan + i)) ++same;
        ++i;
        if (same * 2 - i > best * 2 - forward) {
          best = same;
          forward = i;
        }
      }
    }
    // Backward extension of the new match.
    int64_t backward = 0;
    if (scan < newSize) {
      int64_t same = 0, best = 0;
      for (int64_t i = 1; scan >= lastScan + i && position >= i; ++i) {
        if (oldAt(position - i) == newAt(scan - i)) ++same;
        if (same * 2 - i > best * 2 - backward) {
          best = same;
          backward = i;
        }
      }
    }
    // Where the two extensions overlap, split at the best point.
    if (lastScan + forward > scan - backward) {
      const int64_t overlap = (lastScan + forward) - (scan - backward);
      int64_t same = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (newAt(lastScan + forward - overlap + i) ==
            oldAt(lastPosition + forward - overlap + i)) {
          ++same;
        }
        if (newAt(scan - backward + i) == oldAt(position - backward + i)) --same;
        if (same > best) {
          best = same;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    const int64_t copy = (scan - backward) - (lastScan + forward);
    out.records.push_back({uint64_t(lastPosition), uint64_t(forward), uint64_t(copy)});

    lastScan = scan - backward;
    lastPosition = position - backward;
    lastOffset = position - scan;
  }
}

// Matches new against old (both as the matcher should see them): the records of every
// segment, in order. Record i's new bytes follow record i - 1's.
Result<std::vector<DeltaRecord>> Match(ByteView old, ByteView newData,
                                       const DeltaOptions& options) {
  const unsigned threads = options.threads;
  const uint64_t segmentSize = options.segmentSize;
  if (segmentSize == 0) return Status::kBadArgument;
  std::unique_ptr<MatchIndex> index;
  if (!old.empty()) {
    Result<std::unique_ptr<MatchIndex>> built =
        old.size() <= options.suffixArrayLimit ? BuildSuffixIndex(old)
                                               : BuildBlockIndex(old, threads, options.blockIndex);
    if (!built.ok()) return built.status();
    index = std::move(*built);
  }
  BuildMeter* meter = options.meter;
  Advance(meter, newData.size());
  if (Status s = Poll(meter); s != Status::kOk) return s;
  const size_t segmentCount = size_t((newData.size() + segmentSize - 1) / segmentSize);
  std::vector<SegmentOutput> segments(segmentCount);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < segmentCount && !StopRequested(meter); i = next++) {
      const uint64_t begin = i * segmentSize;
      const uint64_t end = std::min<uint64_t>(newData.size(), begin + segmentSize);
      ScanSegment(index.get(), old, newData, begin, end, segments[i]);
      Advance(meter, end - begin);
      Poll(meter);  // progress, from the build's thread only
    }
  };
  std::vector<std::jthread> pool;  // joined also when a thread cannot be started
  const unsigned count = std::max(1u, std::min<unsigned>(threads, unsigned(segmentCount)));
  for (unsigned t = 1; t < count; ++t) pool.emplace_back(worker);
  worker();
  for (std::jthread& thread : pool) thread.join();
  if (Status s = Poll(meter); s != Status::kOk) return s;

  std::vector<DeltaRecord> records;
  for (SegmentOutput& segment : segments) {
    for (const DeltaRecord& record : segment.records) {
      if (record.addLength != 0 || record.copyLength != 0) records.push_back(record);
    }
    segment = SegmentOutput();
  }
  return records;
}

std::vector<Equivalence> EquivalencesOf(const std::vector<DeltaRecord>& records) {
  std::vector<Equivalence> equivalences;
  uint64_t newPos = 0;
  for (const DeltaRecord& record : records) {
    if (record.addLength) equivalences.push_back({record.oldStart, newPos, record.addLength});
    newPos += record.addLength + record.copyLength;
  }
  return equivalences;
}

// The three streams for `records`; seeks are relative to where the previous record left the
// cursor. With a predictor, the diff is taken against the predicted old bytes.
DeltaStreams Emit(const std::vector<DeltaRecord>& records, ByteView old, ByteView newData,
                  const X86Predictor* predictor) {
  DeltaStreams streams;
  uint64_t cursor = 0, newPos = 0;
  Bytes source;
  std::vector<ControlRecord> control;
  control.reserve(records.size());
  // The diff of each region of the new content is coded as runs as it is made: the whole diff
  // of a large file is never held as bytes.
  Bytes region;
  DiffRunsWriter runs(region);
  uint64_t regionEnd = kDiffRegionSize;
  const auto endRegion = [&] {
    runs.Finish();
    streams.diffRegions.push_back(std::move(region));
    region.clear();
    regionEnd += kDiffRegionSize;
  };
  for (const DeltaRecord& record : records) {
    const uint64_t start = record.addLength ? record.oldStart : cursor;
    control.push_back({int64_t(start) - int64_t(cursor), record.addLength, record.copyLength});
    if (record.addLength) {
      source.assign(old.begin() + start, old.begin() + start + record.addLength);
      if (predictor) predictor->Predict(start, newPos, source);
      for (size_t i = 0; i < source.size(); ++i) {
        source[i] = uint8_t(newData[size_t(newPos + i)] - source[i]);
      }
      for (uint64_t at = 0; at < source.size();) {
        if (newPos + at == regionEnd) endRegion();
        const uint64_t take = std::min<uint64_t>(source.size() - at, regionEnd - (newPos + at));
        runs.Append(ByteView(source).subspan(size_t(at), size_t(take)));
        at += take;
      }
    }
    const uint64_t copyAt = newPos + record.addLength;
    const auto copyFrom = newData.begin() + ptrdiff_t(copyAt);
    streams.extra.insert(streams.extra.end(), copyFrom, copyFrom + ptrdiff_t(record.copyLength));
    cursor = start + record.addLength;
    newPos = copyAt + record.copyLength;
    // Regions the copy reaches past hold no diff bytes before newPos.
    while (regionEnd < newPos) endRegion();
  }
  while (streams.diffRegions.size() < DiffRegionCount(newData.size())) endRegion();
  AppendControlRecords(streams.control, control);
  return streams;
}

// The weights SimplifiedRecords is tried with, and the largest new content tried with more
// than the middle one (each try holds a delta's streams).
constexpr double kSimplifyWeights[] = {0.25, 0.5, 1.0};
constexpr uint64_t kMaxSimplifyTriesNewSize = 64u << 20;
// Weights that drop more of the short adds, tried only when none of the above leaves few enough
// equivalences for the x86 transform (kMaxEquivalences): releases far apart match in many short
// stretches, and a delta without the transform loses more than the adds dropped here.
constexpr double kFewerEquivalenceWeights[] = {0.125, 0.0625, 0.0};
// Up to this many stream bytes the tries are compared by their size with LZMA (how small
// deltas are stored), beyond by zstd at kTryLevel (much faster; it ranks them the same).
constexpr uint64_t kMaxLzmaTryBytes = 256u << 10;
constexpr int kTryLevel = 9;

Result<uint64_t> TrySize(const DeltaStreams& streams, unsigned threads) {
  const Bytes runs = JoinedDiffRuns(streams);
  const ByteView parts[] = {streams.control, runs, streams.extra};
  if (streams.control.size() + runs.size() + streams.extra.size() <= kMaxLzmaTryBytes) {
    Bytes all;
    for (ByteView part : parts) all.insert(all.end(), part.begin(), part.end());
    Result<Bytes> coded = CompressLzma(all, LzmaOptions{});
    if (!coded.ok()) return coded.status();
    return uint64_t(coded->size());
  }
  uint64_t size = 0;
  for (ByteView part : parts) {
    if (part.empty()) continue;
    Result<uint64_t> coded = CompressedSizeZstd(part, {kTryLevel, kMaxWindowLog, threads});
    if (!coded.ok()) return coded.status();
    size += std::min<uint64_t>(*coded, part.size());
  }
  return size;
}

// The delta's streams for `records` (matched as oldMatch against newMatch), simplified at
// each weight, and the smallest kept. `makePredictor` gives the x86 predictor for a set of
// records, or none. With `maxEquivalences`, a simplification that leaves more equivalences than
// that (EquivalencesOf) is not taken, and weights that drop more adds are tried when no standard
// one leaves few enough; kUnsupported when none does.
template <class MakePredictor>
Result<DeltaStreams> EmitSmallest(const std::vector<DeltaRecord>& records, ByteView oldMatch,
                                  ByteView newMatch, ByteView old, ByteView newData,
                                  const MakePredictor& makePredictor, unsigned threads,
                                  BuildMeter* meter, std::span<const NewRange> siblingExtra,
                                  std::optional<size_t> maxEquivalences = {}) {
  const auto simplify = [&](double weight) -> std::optional<std::vector<DeltaRecord>> {
    std::vector<DeltaRecord> simplified = SimplifiedRecords(records, oldMatch, newMatch, weight);
    if (!siblingExtra.empty()) {
      simplified = LiteralWhereSiblingIs(simplified, oldMatch, newMatch, siblingExtra);
    }
    if (maxEquivalences && EquivalencesOf(simplified).size() > *maxEquivalences) {
      return std::nullopt;
    }
    return simplified;
  };
  const auto emit = [&](const std::vector<DeltaRecord>& simplified) {
    const std::optional<X86Predictor> predictor = makePredictor(simplified);
    return Emit(simplified, old, newData, predictor ? &*predictor : nullptr);
  };
  const bool large = newData.size() > kMaxSimplifyTriesNewSize;
  std::vector<double> weights;
  if (large) {
    weights = {kSimplifyWeights[1], kSimplifyWeights[0]};  // the first that fits is taken
  } else {
    weights.assign(std::begin(kSimplifyWeights), std::end(kSimplifyWeights));
  }
  std::optional<DeltaStreams> best;
  uint64_t bestSize = 0;
  for (const std::span<const double> tier :
       {std::span<const double>(weights), std::span<const double>(kFewerEquivalenceWeights)}) {
    for (double weight : tier) {
      if (StopRequested(meter)) return Status::kStopped;
      const std::optional<std::vector<DeltaRecord>> simplified = simplify(weight);
      if (!simplified) continue;
      if (large) return emit(*simplified);
      DeltaStreams streams = emit(*simplified);
      Result<uint64_t> size = TrySize(streams, threads);
      if (!size.ok()) return size.status();
      if (!best || *size < bestSize) {
        best = std::move(streams);
        bestSize = *size;
      }
    }
    if (best) return std::move(*best);
  }
  return Status::kUnsupported;
}

// The content as the matcher sees it: every reference replaced by its target (rel32 as the
// target's address, not a displacement), or by the target projected through `predictor`.
Bytes Normalised(ByteView data, const std::vector<X86Reference>& references, const PeLayout& layout,
                 const X86Predictor* predictor) {
  Bytes out(data.begin(), data.end());
  for (const X86Reference& reference : references) {
    uint32_t value = reference.value;
    if (predictor) {
      value = predictor->ProjectedTarget(reference);
    } else if (!reference.Absolute()) {
      value = *layout.RvaOfOffset(reference.Field()) + 4 + reference.value;
    }
    StoreLe32(out.data() + reference.Field(), value);
  }
  return out;
}

Result<DeltaStreams> BuildX86Delta(ByteView old, ByteView newData, const DeltaOptions& options,
                                   bool& applicable) {
  applicable = false;
  MemoryReadFile oldFile(old), newFile(newData);
  // A pair of PE32 images takes the x86 transform, a pair of x86-64 images (PE32+ or ELF, the
  // same kind on both sides) the x64 one.
  CodeTransform transform = CodeTransform::kX86;
  Result<PeLayout> oldLayout = ParsePeLayout(oldFile);
  if (!oldLayout.ok()) {
    transform = CodeTransform::kX64;
    oldLayout = ParseTransformLayout(oldFile, transform);
  }
  if (!oldLayout.ok()) return Status::kUnsupported;
  Result<PeLayout> newLayout = ParseTransformLayout(newFile, transform);
  if (!newLayout.ok() || newLayout->kind != oldLayout->kind) return Status::kUnsupported;
  Result<std::vector<X86Reference>> oldReferences = FindX86References(oldFile, *oldLayout);
  Result<std::vector<X86Reference>> newReferences = FindX86References(newFile, *newLayout);
  if (!oldReferences.ok() || !newReferences.ok()) return Status::kUnsupported;
  const Bytes newMatch = Normalised(newData, *newReferences, *newLayout, nullptr);
  if (options.meter && options.ownStep)
    options.meter->SetStepUnits((1 + kProjectedPasses) * DeltaUnits(newData.size()));

  // First pass: targets as old addresses. Then targets projected through the previous
  // matching, so references whose targets moved compare equal to their new form. Each
  // projection finds more of them: on a 9 MB executable the third matching makes the patch
  // 0.7% smaller than the second, a fourth only 0.05% more.
  Bytes oldMatch = Normalised(old, *oldReferences, *oldLayout, nullptr);
  Result<std::vector<DeltaRecord>> records = Match(oldMatch, newMatch, options);
  if (!records.ok()) return records.status();
  for (int pass = 0; pass < kProjectedPasses; ++pass) {
    const X86Predictor previous(*oldLayout, *newLayout, *oldReferences, EquivalencesOf(*records));
    oldMatch = Normalised(old, *oldReferences, *oldLayout, &previous);
    records = Match(oldMatch, newMatch, options);
    if (!records.ok()) return records.status();
  }
  // The applier takes at most MaxEquivalences of the old layout; the simplification keeps the
  // delta within it.
  Result<DeltaStreams> emitted = EmitSmallest(
      *records, oldMatch, newMatch, old, newData,
      [&](const std::vector<DeltaRecord>& simplified) {
        return std::optional<X86Predictor>(std::in_place, *oldLayout, *newLayout, *oldReferences,
                                           EquivalencesOf(simplified));
      },
      options.threads, options.meter, options.siblingExtra,
      transform == CodeTransform::kX86 ? options.maxEquivalences : options.maxX64Equivalences);
  if (emitted.status() == Status::kUnsupported) return Status::kUnsupported;
  applicable = true;
  if (!emitted.ok()) return emitted.status();
  DeltaStreams streams = std::move(*emitted);
  streams.transform = transform == CodeTransform::kX86 ? kTransformX86 : kTransformX64;
  Bytes control;
  WritePeLayout(*newLayout, control);
  control.insert(control.end(), streams.control.begin(), streams.control.end());
  streams.control = std::move(control);
  return streams;
}

}  // namespace

Bytes JoinedDiffRuns(const DeltaStreams& streams) {
  // Coded again as one: the runs of the whole diff, as if it had never been cut (a mostly
  // unchanged file costs one run, not one per region).
  Bytes runs;
  DiffRunsWriter writer(runs);
  for (const Bytes& region : streams.diffRegions) {
    ByteReader reader(region);
    uint64_t zeros = 0, count = 0;
    ByteView bytes;
    while (reader.ReadVarint(zeros) && reader.ReadVarint(count) &&
           reader.ReadBytes(size_t(count), bytes)) {
      writer.Zeros(zeros);
      writer.Append(bytes);
    }
  }
  writer.Finish();
  return runs;
}

Result<std::vector<NewRange>> ExtraRanges(const DeltaStreams& streams) {
  ByteReader reader(streams.control);
  if (streams.transform == kTransformX86) {
    PeLayout layout;
    if (!ReadPeLayout(reader, layout)) return Status::kBadPatch;
  }
  ControlBytes source(reader);
  ControlReader<ControlBytes> records(source);
  std::vector<NewRange> ranges;
  uint64_t newPos = 0;
  while (!records.AtEnd()) {
    ControlRecord record;
    if (Status s = records.Read(record); s != Status::kOk) return s;
    newPos += record.addLength;
    if (record.copyLength == 0) continue;
    if (!ranges.empty() && ranges.back().end == newPos) {
      ranges.back().end += record.copyLength;
    } else {
      ranges.push_back({newPos, newPos + record.copyLength});
    }
    newPos += record.copyLength;
  }
  return ranges;
}

Result<DeltaStreams> BuildDelta(ByteView old, ByteView newData, unsigned threads,
                                uint64_t segmentSize) {
  return BuildDelta(old, newData, DeltaOptions{threads, segmentSize, false});
}

Result<DeltaStreams> BuildDelta(ByteView old, ByteView newData, const DeltaOptions& options) {
  if (options.segmentSize == 0 || options.threads == 0) return Status::kBadArgument;
  if (options.x86) {
    bool applicable = false;
    Result<DeltaStreams> streams = BuildX86Delta(old, newData, options, applicable);
    if (applicable) return streams;
  }
  Result<std::vector<DeltaRecord>> records = Match(old, newData, options);
  if (!records.ok()) return records.status();
  return EmitSmallest(
      *records, old, newData, old, newData,
      [](const std::vector<DeltaRecord>&) { return std::optional<X86Predictor>(); },
      options.threads, options.meter, options.siblingExtra);
}

}  // namespace tilv2
