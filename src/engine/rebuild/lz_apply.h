// Applies an lz recipe: the new content as zstd frames, one per segment, each decoded with a
// window of the source content as its prefix (docs/patch-format.md, 1.9).
//
// Memory: the source window (at most kMaxLzWindow bytes, read again only where it moved),
// zstd's decoding context with its window (at most 2^kMaxWindowLog bytes) and two 128 KiB
// buffers: about 16.4 MiB at the caps, whatever the file's size.
#pragma once

#include <cstdint>

#include "engine/rebuild/delta_apply.h"

namespace tilv2 {

// kOk when the frames rebuild exactly `newSize` bytes and use the stream up exactly.
Status ApplyLz(ReadFile& source, ByteStream& frames, uint64_t newSize, ByteSink& out,
               const ByteProgress& onBytes);

}  // namespace tilv2
