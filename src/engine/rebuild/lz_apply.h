// Applies an lz recipe: the new content as frames, one per segment, each decoded with a window
// of the source content before it (docs/patch-format.md, 1.9): a zstd frame with the window as
// its prefix, or an LZMA frame whose dictionary is the window followed by the segment.
//
// Memory: zstd's decoding context with its window (at most 2^kMaxWindowLog bytes), or an LZMA
// frame's segment (at most kMaxLzmaLzSegment bytes), never both; two 128 KiB buffers; and the
// source window: a zstd frame's of up to 8 MiB read into memory (read again only where it
// moved), a larger one and an LZMA frame's in place where the source maps (ReadFile::Map; no
// private memory, the source's size in address space): 16.4 MiB at the caps with zstd frames,
// 16.3 MiB with LZMA frames, whatever the file's size; up to 40.4 and 48.3 MiB with a source
// that does not map.
#pragma once

#include <cstdint>

#include "engine/rebuild/delta_apply.h"

namespace tilv2 {

// kOk when the frames rebuild exactly `newSize` bytes and use the stream up exactly. `meter`
// (may be null) counts what zstd's decoding context allocates.
Status ApplyLz(ReadFile& source, ByteStream& frames, uint64_t newSize, ByteSink& out,
               const ByteProgress& onBytes, MemoryMeter* meter = nullptr);

}  // namespace tilv2
