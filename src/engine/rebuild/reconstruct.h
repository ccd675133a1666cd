// Rebuilding a new content with a recipe the applier chose (apply/installed_contents.h): a
// copy of the installed source, the whole content from the patch, a delta (with the x86
// transform where the recipe says) or lz frames over the source, and the threads that decode
// the patch's streams ahead of it where the memory allows.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/common/file_system.h"
#include "engine/format/patch_format.h"
#include "engine/format/stream_reader.h"
#include "engine/rebuild/delta_apply.h"

namespace tilv2 {

// The path a recipe reads from: its source path, or the entry's own path.
std::string_view SourcePathOf(const ManifestEntry& entry, const Recipe& recipe);

// Whether a rebuild with `recipe` is small enough in memory that its streams each have a
// decoding thread (the largest share one).
bool HasRoomForThreads(const Manifest& manifest, const Recipe& recipe);

// Whether a rebuild with `recipe` also leaves room, where a thread costs memory (a 32-bit
// Wine process), for threads that serve its output: one that hashes the new content beside
// it (about 2 MiB: the thread and a second output block) and one that flushes it to the disk
// behind its writes (about 1 MiB). Its decoders hold at most 4 MiB.
bool HasRoomForOutputThreads(const Manifest& manifest, const Recipe& recipe);

// Rebuilds the entry's new content with `recipe` into `sink`, reading sources from `source`
// and coded bytes from `patchData`. `onBytes` hears of the new bytes, `onWork` of the work that
// makes none (stored bytes read, other streams' bytes decoded and dropped, a held stream read);
// either one's false stops the rebuild (kStopped). Both are called on the caller's thread.
Status Reconstruct(ReadFile& patchData, const Manifest& manifest, FileSystem& source,
                   const ManifestEntry& entry, const Recipe& recipe, ByteSink& sink,
                   const ByteProgress& onBytes, const WorkHook& onWork = {});

}  // namespace tilv2
