// Builds the patch data that turns one build tree into another (release side only).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../file_system.h"
#include "../patch_format.h"

namespace tilv2 {

struct TreeFile {
  std::string path;  // relative, '/' separated
  ByteView content;  // valid for the whole build (e.g. a mapped file)
};

struct TreeSnapshot {
  std::vector<std::string> directories;
  std::vector<TreeFile> files;
};

struct BuildOptions {
  unsigned threads = 1;
  int level = 19;
};

struct BuildSummary {
  uint64_t added = 0, patched = 0, replaced = 0, deleted = 0, unchanged = 0;
  uint64_t directoriesCreated = 0, directoriesRemoved = 0;
  uint64_t oldBytes = 0, newBytes = 0, patchBytes = 0;
};

// Progress of the build: a stage name, the path being worked on, bytes done of the total.
using BuildProgress =
    std::function<void(std::string_view path, uint64_t doneBytes, uint64_t totalBytes)>;

// Diffs the trees and writes the patch data to `out`. Fails with kBadPath when a path in
// either tree is not allowed (the message names it in `problem`), kUnsupported when a file
// becomes a directory or names differ only in case.
Status BuildPatch(const TreeSnapshot& oldTree, const TreeSnapshot& newTree,
                  const BuildOptions& options, WriteFile& out, BuildSummary& summary,
                  std::string& problem, const BuildProgress& progress);

}  // namespace tilv2
