// Lays the streams of the chosen recipes out in blocks, compresses each block and appends it
// to the spill (release side only). See "How the builder lays out blocks" in
// docs/patch-format.md: small files share blocks; a larger file's diff and extra streams are
// cut into regions of the new content and interleaved, so the deltas from several old builds
// share one compression context for the new bytes they have in common.
#pragma once

#include <vector>

#include "engine/builder/patch_build.h"
#include "engine/builder/recipe_choice.h"

namespace tilv2 {

inline constexpr uint64_t kRegionSize = kDiffRegionSize;
inline constexpr uint64_t kSmallFileSize = 64u << 10;
inline constexpr uint64_t kSharedBlockSize = 1u << 20;
// A file whose streams take at most this many bytes (its diffs as runs) puts them into the
// shared block; Add then writes nothing until the shared block is full or Finish is called.
inline constexpr uint64_t kSmallStreamBytes = kSharedBlockSize / 4;
// Blocks are coded with a 4 MiB window (zstd) and dictionary (LZMA), half of what a patch may
// use: an apply decodes a delta's control, diff and extra blocks at once, and with 8 MiB each
// its memory passed 32 MiB on large files, where the smaller window costs about 1% of the patch
// at most (a 297 MB executable) and nothing measurable on the others.
inline constexpr int kBlockWindowLog = 22;

class BuildMeter;

class BlockWriter {
 public:
  // With a meter, the coding of a file's blocks is its plan's last step (BuildMeter), and a
  // stop request ends the coding with kStopped.
  BlockWriter(BlockSpill& spill, int level, unsigned threads, BuildMeter* meter = nullptr)
      : spill_(spill), level_(level), threads_(threads), meter_(meter) {}

  // Lays out the file's streams and returns its recipes in order of preference: copies,
  // deltas (in the order of file.deltas, sourceContent left 0 for the caller), whole.
  Status Add(const FileRecipes& file, std::vector<Recipe>& recipes);
  // Writes the shared block, if one is open.
  Status Finish();

  const std::vector<BlockRef>& Blocks() const { return blocks_; }

 private:
  struct Pending {
    uint32_t index = 0;
    Bytes bytes;
  };
  Pending Open() const { return {uint32_t(blocks_.size()), {}}; }
  Status Emit(Pending& block);
  // Add's two ways: a small file's streams (the diffs as runs) into the shared block, a larger
  // file's into blocks of its own, its diff and extra streams interleaved by region.
  Status AddToShared(const FileRecipes& file, const std::vector<Bytes>& diffRuns,
                     uint64_t streamBytes, std::vector<Recipe>& recipes);
  Status AddOwnBlocks(const FileRecipes& file, std::vector<Recipe>& recipes);

  BlockSpill& spill_;
  int level_;
  unsigned threads_;
  BuildMeter* meter_;
  std::vector<BlockRef> blocks_;
  bool sharedOpen_ = false;
  Pending shared_;
};

}  // namespace tilv2
