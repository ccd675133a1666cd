// Which recipes a file of the new build gets, so that every old build is served (release
// side only).
//
// Per old build, cheapest first: nothing when the path already holds the new content; a copy
// when the new content lies anywhere in that build (moved, renamed, copied); a delta against
// the path's old content, or, where the path is new, against the file it was moved or renamed
// from and changed (a file the new build drops, of the same name elsewhere, or in the same
// folder with the same extension and a similar size); the whole new content when there is
// nothing to start from or when a delta would not be smaller. A delta, with the x86 transform or
// without, is replaced by an lz recipe from the same content when that comes out smaller.
// Builds that share an old content share its delta. When the whole content is carried, it serves
// every build and no delta is kept.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/builder/delta_build.h"
#include "engine/builder/tree_diff.h"

namespace tilv2 {

struct DeltaRecipe {
  ContentId source;        // the content the delta starts from
  std::string sourcePath;  // where it lies when not at the file's own path (moved or renamed)
  DeltaStreams streams;    // with the x86 (PE32) or x64 (PE32+, x86-64 ELF) transform
  Bytes lz;                // when not empty, an lz recipe is used instead of the streams
};

struct FileRecipes {
  std::string path;
  ByteView newBytes;                    // valid while this is held
  std::shared_ptr<const void> keepNew;  // what keeps newBytes valid
  ContentId newContent;
  std::vector<ContentId> oldContents;    // sorted, distinct, never the new content
  std::vector<std::string> copySources;  // sorted
  std::vector<DeltaRecipe> deltas;       // by source content
  bool whole = false;
  bool fallback = false;
  bool fallbackOnly = false;  // the whole content is there only for the fallback
  uint64_t fallbackCost = 0;  // about what it adds, from quick compressions

  // True when every old build already has the new content and no fallback was asked for.
  bool Unchanged() const { return copySources.empty() && deltas.empty() && !whole; }
};

class BuildMeter;

// The file's bytes and those of its delta sources are read here and held only while needed;
// a file that cannot be read fails with the reader's status and `problem` naming it. With a
// meter, the file's work is planned on it (the coding of its blocks, BlockWriter::Add, is the
// plan's last step) and a stop request ends the choice with kStopped.
Result<FileRecipes> ChooseRecipes(const FileAcrossBuilds& file, const TreeDiff& diff, bool fallback,
                                  int level, unsigned threads, std::string& problem,
                                  BuildMeter* meter = nullptr);

}  // namespace tilv2
