// LZMA compression for payloads (liblzma's raw LZMA1 encoder without an end marker), with the
// dictionary bounded so the applier's memory is bounded. The stored form is the one
// lzma_decode.h reads: two property bytes, then the stream without its first byte.
#pragma once

#include "../lzma_decode.h"
#include "byte_io.h"
#include "result.h"

namespace tilv2 {

struct LzmaOptions {
  uint32_t dictionarySize = 8u << 20;  // at most kMaxLzmaDictionary
  // Literal context/position bits and position bits (lc + lp <= 4, pb <= 4). Delta diff
  // streams favour lc 0; code and text the defaults.
  uint32_t literalContextBits = 3;
  uint32_t literalPositionBits = 0;
  uint32_t positionBits = 2;
};

Result<Bytes> CompressLzma(ByteView data, const LzmaOptions& options);

}  // namespace tilv2
