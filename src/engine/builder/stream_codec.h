// The codec for one stream: the smallest of stored, zstd and LZMA2 (in a few settings), so
// each stream of a patch gets what compresses it best. Every candidate is a pure function of
// the bytes, so the choice is the same whatever the thread count.
#pragma once

#include <cstdint>

#include "../patch_format.h"
#include "byte_io.h"
#include "result.h"

namespace tilv2 {

// Streams above this size are not tried with LZMA2 (its encoder is single-threaded and
// slow); zstd's multi-threaded mode compresses them.
inline constexpr uint64_t kMaxLzmaTrialSize = 64u << 20;

struct StreamCodecOptions {
  int zstdLevel = 19;
  int zstdWindowLog = kMaxWindowLog;
  unsigned threads = 1;  // zstd workers, and LZMA2 settings tried at once
  bool tryLzma = true;
};

struct CodedStream {
  Codec codec = Codec::kStored;
  Bytes stored;
};

Result<CodedStream> EncodeSmallest(ByteView data, const StreamCodecOptions& options);

}  // namespace tilv2
