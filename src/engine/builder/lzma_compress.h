// LZMA compression for payloads, with the dictionary bounded so the applier's memory is
// bounded, in the forms lzma_decode.h reads: raw LZMA for data up to kRawLzmaMaxSize (no chunk
// headers to pay for), LZMA2 above (its uncompressed chunks keep incompressible stretches as
// they are, smaller and faster to decode than LZMA's literals).
#pragma once

#include "engine/common/byte_io.h"
#include "engine/common/result.h"
#include "engine/format/lzma_decode.h"

namespace tilv2 {

struct LzmaOptions {
  uint32_t dictionarySize = 8u << 20;  // at most kMaxLzmaDictionary
  // Literal context/position bits and position bits (lc + lp <= 4, pb <= 4). Delta diff
  // streams favour lc 0; code and text the defaults.
  uint32_t literalContextBits = 3;
  uint32_t literalPositionBits = 0;
  uint32_t positionBits = 2;
};

inline constexpr size_t kRawLzmaMaxSize = 1u << 20;
constexpr LzmaForm LzmaFormFor(size_t size) {
  return size <= kRawLzmaMaxSize ? LzmaForm::kRaw : LzmaForm::kLzma2;
}

class BuildMeter;

// The payload in LzmaFormFor(data.size()). With a meter, the input is fed in steps: each
// counts 1/`shareOf` of its bytes (BuildMeter::Advance), and a stop request ends the
// compression with kStopped. The output does not depend on the steps.
Result<Bytes> CompressLzma(ByteView data, const LzmaOptions& options, BuildMeter* meter = nullptr,
                           unsigned shareOf = 1);

// The payload as LZMA2 for data too large to code on one thread in good time: segments of
// `segmentSize` bytes coded on up to `threads` threads at once, each from a fresh dictionary
// (its first chunk resets it), one after the other as one LZMA2 stream with the end marker of
// the last. The output depends on the segment size only. The meter as above, with the
// segments' bytes adding up to the data's.
Result<Bytes> CompressLzma2Segments(ByteView data, const LzmaOptions& options, size_t segmentSize,
                                    unsigned threads, BuildMeter* meter = nullptr);

}  // namespace tilv2
