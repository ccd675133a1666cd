// Our own LZMA decoder for an lz recipe's LZMA frames: a raw LZMA stream (LZMA1, no end marker,
// its first byte, always 0, left out) whose dictionary is a window of the source content
// followed by the output decoded so far. The window is read where it lies (a mapped source
// file needs no copy in private memory); the output is the caller's buffer of the segment's
// exact size. Distances that reach before the window's first byte, matches that run past the
// segment's end and streams that do not end exactly at it are kBadPatch.
#pragma once

#include <cstdint>
#include <span>

#include "engine/common/byte_io.h"
#include "engine/common/status.h"

namespace tilv2 {

// Literal and position properties (pb × 5 + lp) × 9 + lc: valid when below 225 and lc + lp ≤ 4.
bool ValidLzmaProperties(uint8_t properties);

// Hands the decoder the stream's bytes in pieces.
class LzmaInput {
 public:
  virtual ~LzmaInput() = default;
  // The next piece of the stream, empty at its end.
  virtual Status Next(ByteView& piece) = 0;
};

// Decodes exactly out.size() bytes (at least one) from `input`, whose pieces must be used up
// exactly. Positions count from the window's first byte, as the encoder counts them from its
// preset dictionary's.
Status DecodeLzmaAfterWindow(uint8_t properties, ByteView window, LzmaInput& input,
                             std::span<uint8_t> out);
// The same over a stream held in memory.
Status DecodeLzmaAfterWindow(uint8_t properties, ByteView window, ByteView coded,
                             std::span<uint8_t> out);

}  // namespace tilv2
