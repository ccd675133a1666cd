// Applies an lz recipe: the new content as zstd frames, one per segment, each decoded with a
// window of the source content as its prefix (docs/patch-format.md, 1.9).
//
// Memory: zstd's decoding context with its window (at most 2^kMaxWindowLog bytes) and two
// 128 KiB buffers, and the source window: up to 8 MiB read into memory (read again only where
// it moved), a larger one in place where the source maps (ReadFile::Map; no private memory,
// the source's size in address space): 16.4 MiB at the caps, whatever the file's size; up to
// 40.4 MiB with a source that does not map.
#pragma once

#include <cstdint>

#include "engine/rebuild/delta_apply.h"

namespace tilv2 {

// kOk when the frames rebuild exactly `newSize` bytes and use the stream up exactly. `meter`
// (may be null) counts what zstd's decoding context allocates.
Status ApplyLz(ReadFile& source, ByteStream& frames, uint64_t newSize, ByteSink& out,
               const ByteProgress& onBytes, MemoryMeter* meter = nullptr);

}  // namespace tilv2
