// Indexes of an old content that the delta scan asks for matches (release side only).
//
// Two kinds: a suffix array (libdivsufsort), which finds the longest match at every position
// but needs 4 bytes of memory per old byte and one serial sort, and a block index, which
// hashes a window at every kBlockStride-th old position and so needs under a byte per old byte
// and sorts in parallel (an old content of more than kMaxBlockSamples strides is sampled at a
// wider stride, so that the index stays within about 2 GiB whatever the size). A match the
// block index misses at one position of the new content it finds a few positions on, where the
// old side reaches a sampled position; the scan's backward extension then recovers the bytes
// before it. On an old content larger than kTaggedAbove each sample keeps a few bits of its
// window's hash beside its position, so a query reads only the old windows that may match it
// (the scan then maps in the parts of the old file it matches, not most of it), at the cost of
// the short matches a colliding window would have given.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/byte_io.h"
#include "engine/common/result.h"

namespace tilv2 {

class MatchIndex {
 public:
  virtual ~MatchIndex() = default;
  // The longest prefix of `target` found in the old content, its old position in `position`
  // (0 when nothing matches). `aligned` is an old position the caller also wants considered
  // (where the scan's current alignment puts `target`); values past the old end are ignored.
  virtual uint64_t LongestMatch(ByteView target, uint64_t aligned, uint64_t& position) const = 0;
};

// The suffix array of `old` (not empty). Its binary search takes the same steps either way;
// with `pairRanges` it reads only the suffixes that start with the target's first two bytes
// (and the one-byte suffix), deciding the other steps by their rank (a parameter only so
// tests can compare the two).
struct SuffixIndexOptions {
  bool pairRanges = true;
};
Result<std::unique_ptr<MatchIndex>> BuildSuffixIndex(ByteView old,
                                                     const SuffixIndexOptions& options = {});

// The block index: a window of kBlockWindow bytes hashed at every BlockStrideFor(old size)-th
// position: kBlockStride, or for an old content of more than kMaxBlockSamples such strides the
// smallest power of two that keeps the samples within it (each takes 4 bytes, 6 with a tag). A
// match is then found a stride later at most, where the scan's backward extension recovers the
// bytes before.
inline constexpr uint32_t kBlockWindow = 32;
inline constexpr uint32_t kBlockStride = 8;
inline constexpr uint64_t kMaxBlockSamples = uint64_t(1) << 28;
inline constexpr uint64_t kTaggedAbove = uint64_t(1) << 30;
uint64_t BlockStrideFor(uint64_t oldSize, uint64_t maxSamples = kMaxBlockSamples);

// The limits above; parameters only so tests can use small ones.
struct BlockIndexLimits {
  uint64_t maxSamples = kMaxBlockSamples;
  uint64_t taggedAbove = kTaggedAbove;
};
// `old` not empty; the index is the same for any `threads` >= 1.
Result<std::unique_ptr<MatchIndex>> BuildBlockIndex(ByteView old, unsigned threads,
                                                    const BlockIndexLimits& limits = {});

}  // namespace tilv2
