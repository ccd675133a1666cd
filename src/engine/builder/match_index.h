// Indexes of an old content that the delta scan asks for matches (release side only).
//
// Two kinds: a suffix array (libdivsufsort), which finds the longest match at every position
// but needs 4 bytes of memory per old byte and one serial sort, and a block index, which
// hashes a window at every kBlockStride-th old position and so needs half a byte per old byte
// and sorts in parallel. A match the block index misses at one position of the new content it
// finds a few positions on, where the old side reaches a sampled position; the scan's
// backward extension then recovers the bytes before it.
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

// The suffix array of `old` (not empty).
Result<std::unique_ptr<MatchIndex>> BuildSuffixIndex(ByteView old);

// The block index: a window of kBlockWindow bytes hashed at every kBlockStride-th position.
inline constexpr uint32_t kBlockWindow = 32;
inline constexpr uint32_t kBlockStride = 8;
// `old` not empty and at most 2^32 strides long; the index is the same for any `threads` >= 1.
Result<std::unique_ptr<MatchIndex>> BuildBlockIndex(ByteView old, unsigned threads);

}  // namespace tilv2
