// Builds a delta of new content against old content (release side only).
//
// A suffix array of the old content (libdivsufsort) finds, for each position of the new
// content, the longest match in the old; matches are then widened bsdiff-style into
// approximate matches whose differences go to the diff stream (mostly zero bytes, which
// compress well) while unmatched bytes go to the extra stream.
//
// For speed on many cores the new content is cut into fixed segments that are scanned in
// parallel and concatenated in order. The cut points depend only on the content, so the
// output is identical whatever the thread count.
#pragma once

#include <cstdint>
#include <memory>

#include "byte_io.h"
#include "result.h"

namespace tilv2 {

inline constexpr uint64_t kDeltaSegmentSize = 4u << 20;

struct DeltaStreams {
  Bytes control;  // ControlRecord varints
  Bytes diff;
  Bytes extra;
};

// The suffix array of an old content, built once and used by any number of threads.
class SuffixIndex {
 public:
  static Result<std::unique_ptr<SuffixIndex>> Build(ByteView old);
  virtual ~SuffixIndex() = default;
  // Longest prefix of `target` found in the old content; its position in `position`.
  virtual uint64_t LongestMatch(ByteView target, uint64_t& position) const = 0;
};

// `threads` >= 1. `old` may be empty (everything goes to the extra stream). The segment size
// is a parameter only so tests can use small ones; the builder always uses the default.
Result<DeltaStreams> BuildDelta(ByteView old, ByteView newData, unsigned threads,
                                uint64_t segmentSize = kDeltaSegmentSize);

}  // namespace tilv2
