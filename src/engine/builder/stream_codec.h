// The codec for one stream: the smallest of stored, zstd and LZMA (in a few settings), so
// each stream of a patch gets what compresses it best, LZMA only when it gains enough to be
// worth its slower decoding. Every candidate is a pure function of
// the bytes, so the choice is the same whatever the thread count.
#pragma once

#include <cstdint>

#include "engine/common/byte_io.h"
#include "engine/common/result.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

class BuildMeter;

// Streams above this size are not tried with LZMA in its several settings (its encoder is
// single-threaded and slow); zstd's multi-threaded mode compresses them, and LZMA2 in its
// default setting in segments of kLzmaSegmentSize coded at once (CompressLzma2Segments), up
// to kMaxLzmaSegmentedSize (beyond, the time LZMA takes outgrows what it may save).
inline constexpr uint64_t kMaxLzmaTrialSize = 64u << 20;
inline constexpr size_t kLzmaSegmentSize = 32u << 20;
inline constexpr uint64_t kMaxLzmaSegmentedSize = 512u << 20;

// LZMA decodes several times slower than zstd: it is taken only when it saves more than 1%
// of zstd's size and one byte per 16 KiB decoded, so a stream of mostly zeros where the two
// come out about the same applies at zstd's speed.
constexpr uint64_t LzmaGainNeeded(uint64_t zstdSize, uint64_t decodedSize) {
  return zstdSize / 100 + decodedSize / 16384;
}

struct StreamCodecOptions {
  int zstdLevel = 19;
  int zstdWindowLog = kMaxWindowLog;  // also bounds LZMA's dictionary (2^zstdWindowLog bytes)
  unsigned threads = 1;               // zstd workers, and LZMA settings tried at once
  bool tryLzma = true;
  // Counts the work (MeteredUnits of the data) and stops on request (kStopped).
  BuildMeter* meter = nullptr;
};

// The units EncodeSmallest counts off on its meter for `size` bytes: zstd's input, and as
// much again for the LZMA trials.
uint64_t MeteredUnits(uint64_t size, bool tryLzma = true);

struct CodedStream {
  Codec codec = Codec::kStored;
  Bytes stored;
};

Result<CodedStream> EncodeSmallest(ByteView data, const StreamCodecOptions& options);

}  // namespace tilv2
