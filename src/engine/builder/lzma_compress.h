// LZMA2 compression for payloads (liblzma's raw LZMA2 encoder), with the dictionary bounded
// so the applier's memory is bounded. The stored form is one byte of LZMA2 dictionary-size
// property, then the raw LZMA2 chunks (lzma_decode.h reads it).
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
