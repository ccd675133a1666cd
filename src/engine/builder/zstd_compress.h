// zstd compression for payloads, with the window bounded so the applier's memory is bounded.
#pragma once

#include "engine/common/byte_io.h"
#include "engine/common/result.h"

namespace tilv2 {

class BuildMeter;

struct CompressOptions {
  int level = 19;
  int windowLog = 23;  // at most kMaxWindowLog
  // Worker threads inside zstd. Any value >= 1 gives the same output (zstd's guarantee for
  // its multi-threaded mode), so the thread count never changes the patch.
  unsigned threads = 1;
  // Counts the input consumed (BuildMeter::Advance) and ends the compression with kStopped
  // when a stop is requested; none: neither.
  BuildMeter* meter = nullptr;
};

Result<Bytes> CompressZstd(ByteView data, const CompressOptions& options);

// The size CompressZstd's output would have, without keeping it: estimates of large contents
// cost no memory for their output.
Result<uint64_t> CompressedSizeZstd(ByteView data, const CompressOptions& options);

}  // namespace tilv2
