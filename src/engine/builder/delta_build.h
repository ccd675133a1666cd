// Builds a delta of new content against old content (release side only).
//
// A match index of the old content (match_index.h: a suffix array for old content up to
// kSuffixArrayLimit, a block index beyond, where a suffix array would need four bytes per old
// byte) finds, for each position of the new content, the longest match in the old; matches
// are then widened bsdiff-style into approximate matches whose differences go to the diff
// stream (mostly zero bytes, which compress well) while unmatched bytes go to the extra
// stream.
//
// For speed on many cores the new content is cut into fixed segments that are scanned in
// parallel and concatenated in order. The cut points depend only on the content, so the
// output is identical whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/builder/delta_records.h"
#include "engine/builder/match_index.h"
#include "engine/common/result.h"

namespace tilv2 {

inline constexpr uint64_t kDeltaSegmentSize = 4u << 20;
inline constexpr uint64_t kSuffixArrayLimit = 64u << 20;

// The diff is kept as it is stored, as runs (EncodeDiffRuns), one sequence of runs for each
// region of this many bytes of the new content: the builder interleaves the regions of several
// deltas of one file (block_writer.h), and never holds a large file's whole diff as bytes.
inline constexpr uint64_t kDiffRegionSize = 1u << 20;
inline uint64_t DiffRegionCount(uint64_t newSize) {
  return newSize == 0 ? 1 : (newSize + kDiffRegionSize - 1) / kDiffRegionSize;
}

struct DeltaStreams {
  // Control records (control_records.h); with the x86 transform they follow the new image's
  // layout (WritePeLayout), see x86_transform.h.
  Bytes control;
  // DiffRegionCount(new size) sequences of runs; a region may have none. Joined one after the
  // other they are the delta's diff stream.
  std::vector<Bytes> diffRegions;
  Bytes extra;
  // kTransformX86 (PE32) or kTransformX64 (PE32+, x86-64 ELF) when the diff is relative to the
  // old content with its references predicted.
  uint8_t transform = 0;
};

class BuildMeter;

inline constexpr uint8_t kTransformNone = 0;
inline constexpr uint8_t kTransformX86 = 1;
inline constexpr uint8_t kTransformX64 = 2;
inline constexpr size_t kMaxX86DeltaEquivalences = size_t(1) << 18;
inline constexpr size_t kMaxX64DeltaEquivalences = size_t(1) << 22;

struct DeltaOptions {
  unsigned threads = 1;
  uint64_t segmentSize = kDeltaSegmentSize;  // a parameter only so tests can use small ones
  bool x86 = true;  // use the x86 transform for PE32 pairs, the x64 one for x86-64 pairs
  // Old content up to this size is indexed by a suffix array, larger by a block index
  // (match_index.h); a parameter only so tests can use small ones.
  uint64_t suffixArrayLimit = kSuffixArrayLimit;
  // Counts DeltaUnits(new size) of work, on the caller's step; a stop request ends the build
  // with kStopped.
  BuildMeter* meter = nullptr;
  // The most equivalences an x86 delta may have (the applier's kMaxEquivalences); a parameter
  // only so tests can use small ones.
  size_t maxEquivalences = kMaxX86DeltaEquivalences;
  // The same for an x64 delta (kMaxX64Equivalences).
  size_t maxX64Equivalences = kMaxX64DeltaEquivalences;
  // The delta is the meter's whole step, so it may say how many units the step has once it
  // knows; false for deltas that share a step (matched at once on several threads).
  bool ownStep = true;
  // The block index's limits (match_index.h); a parameter only so tests can use small ones.
  BlockIndexLimits blockIndex{};
  // Stretches of the new content another delta of the same file carries as extra bytes
  // (ExtraRanges of it): adds there become extra bytes too (LiteralWhereSiblingIs). Empty for
  // a file with one delta.
  std::span<const NewRange> siblingExtra{};
};

// The work units a delta counts off: per matching pass, the index and the scan each count the
// new size (an x86 pair takes several passes and says so to the meter when it knows).
inline uint64_t DeltaUnits(uint64_t newSize) { return 2 * newSize; }

// `threads` >= 1. `old` may be empty (everything goes to the extra stream). The segment size
// is a parameter only so tests can use small ones; the builder always uses the default.
Result<DeltaStreams> BuildDelta(ByteView old, ByteView newData, unsigned threads,
                                uint64_t segmentSize = kDeltaSegmentSize);

// As above; for a pair of PE32 images (and options.x86) the delta uses the x86 transform, for
// a pair of PE32+ images or of x86-64 ELF files the x64 transform:
// old and new are matched with their references normalised, and the diff is taken against
// the old content with its references predicted from the matching.
Result<DeltaStreams> BuildDelta(ByteView old, ByteView newData, const DeltaOptions& options);

// The stretches of the new content a delta's records carry as extra bytes, in order, adjacent
// ones joined; kBadPatch when its control stream does not read back.
Result<std::vector<NewRange>> ExtraRanges(const DeltaStreams& streams);

// The delta's diff stream as stored: its regions' runs joined.
Bytes JoinedDiffRuns(const DeltaStreams& streams);

}  // namespace tilv2
