// Patch data that no builder writes, for the applier's tests on both sides (the engine's
// native tests and the 32-bit library's tests under Wine): what a patch may declare at the
// edges of the format, put together by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/patch_format.h"

namespace tilv2::testing {

// The patch data of exactly `manifest` (stored) and `blocks` (blocks[i] the stored bytes of
// manifest.blocks[i]), with the header and the data hash filled in.
Bytes PatchDataOf(const Manifest& manifest, const std::vector<Bytes>& blocks);

// One zstd frame that decodes to `size` zero bytes: a run-length block per 128 KiB, 4 bytes each,
// so a block of many GiB takes a few MiB of patch.
Bytes ZstdOfZeros(uint64_t size);

// A patch that adds `added` (stored) and deletes `deleted`, which it says held a content of
// `declaredOldSize` bytes (a size no installed file has).
Bytes HugeDeletionPatch(const std::string& added, const Bytes& content, const std::string& deleted,
                        uint64_t declaredOldSize);

// A patch whose only entry adds `path` holding `fileSize` zero bytes: the last bytes of a zstd
// block of `blockSize` zero bytes, so a reader decodes and drops everything before them.
Bytes FarIntoBlockPatch(const std::string& path, uint64_t blockSize, uint64_t fileSize = 1);

// Patches of many entries, for the applier's memory at the format's limits on the manifest
// (empty when the manifest would exceed kMaxManifestSize). ManyEmptyFilesPatch: `files` empty
// files ("d<n % folders>/f<n>") spread over `folders` folders it creates, a file entry each with
// its whole-content recipe; 808,000 files in 1,000 folders come within a MiB of the limit.
// ManyRemovalsPatch: the file "f.txt" ("new") and `removals` directories to remove (13-byte
// names), which the run need not find but plans and journals all the same; 2^20 - 1 removals
// make the most entries the format allows.
Bytes ManyEmptyFilesPatch(uint32_t files, uint32_t folders);
Bytes ManyRemovalsPatch(uint32_t removals);

}  // namespace tilv2::testing
