// Builds the patch data that turns any of several old build trees into one new build tree
// (release side only).
//
// The work is split into steps, each in its own file:
//   tree_diff       checks the trees, hashes every file, lines the old builds up per path
//   recipe_choice   for each file: copies, deltas against each distinct old content, or the
//                   whole new content, and which is cheapest
//   block_writer    lays the chosen streams out in blocks, compresses them and keeps them
//                   in a BlockSpill until the manifest is known
//   patch_build     the manifest, then header + manifest + blocks, written in one stream
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

// A file's bytes while the builder works on them, and what keeps them valid (a buffer, a
// mapping): released when the last copy goes.
struct ContentView {
  ByteView bytes;
  std::shared_ptr<const void> keep;
  // For bytes mapped from a file: hands the resident pages of a part of `bytes` back to the
  // system (the bytes stay valid and are read again when touched). Empty for bytes in memory
  // and where the reader offers none (the Windows one).
  std::function<void(ByteView part)> dropPages = nullptr;
};

// Reads the files of one tree on disk when the builder asks for them. The builder holds a
// file's bytes only while it works on that file, so a tree of any number of files keeps a
// bounded number of them open or mapped (about one per thread, plus the sources of one
// file's deltas).
class TreeReader {
 public:
  virtual ~TreeReader() = default;
  // The bytes of the file at `path`, which had `size` bytes when the tree was scanned. On
  // failure `reason` says why in the system's words (the call, its error, a limit met).
  virtual Result<ContentView> Load(const std::string& path, uint64_t size,
                                   std::string& reason) const = 0;
  // The file at `path` as a message names it: below the tree's root as the user gave it.
  virtual std::string Where(const std::string& path) const { return path; }
};

struct TreeFile {
  // Bytes in memory that stay valid for the whole build.
  TreeFile(std::string filePath, ByteView bytes)
      : path(std::move(filePath)), size(bytes.size()), bytes_(bytes) {}
  // A file that `reader` reads when it is needed.
  TreeFile(std::string filePath, uint64_t fileSize, std::shared_ptr<const TreeReader> reader)
      : path(std::move(filePath)), size(fileSize), reader_(std::move(reader)) {}

  // The bytes, valid while the view is held. A file gone or resized since the scan fails
  // (kNotFound, kIoError) with `reason` saying so.
  Result<ContentView> Load(std::string& reason) const;
  // The file as a message names it: with its tree's root when it has one ("new/Data/a.txt").
  std::string Where() const { return reader_ ? reader_->Where(path) : path; }

  std::string path;  // relative, '/' separated
  uint64_t size = 0;

 private:
  ByteView bytes_;
  std::shared_ptr<const TreeReader> reader_;
};

struct TreeSnapshot {
  std::vector<std::string> directories;
  std::vector<TreeFile> files;
};

struct OldBuild {
  std::string name;  // shown by `tilv2patch show`; at most kMaxBuildNameBytes
  TreeSnapshot tree;
};

struct BuildOptions {
  unsigned threads = 1;
  int level = 19;
  // Files of the new build that also get their whole content, so that they are replaced
  // whatever the installation holds there (a fallback for contents no old build had).
  std::vector<std::string> fallback;
  bool fallbackAllChanged = false;  // the same for every file the patch changes
  // Set from any thread (a signal handler included) to stop the build: it ends with kStopped
  // within a fraction of a second (a few seconds while an old content up to
  // kSuffixArrayLimit is sorted), having written nothing more.
  const std::atomic<bool>* stop = nullptr;
};

struct BuildSummary {
  uint64_t changed = 0;    // files of the new build that some old build does not have as is
  uint64_t unchanged = 0;  // files every old build already has
  uint64_t deltas = 0, copies = 0, wholes = 0;  // recipes
  uint64_t deleted = 0;
  uint64_t directoriesCreated = 0, directoriesRemoved = 0;
  uint64_t fallbackFiles = 0;  // files that carry their whole content only as a fallback
  uint64_t fallbackBytes = 0;  // about what those whole contents add to the patch
  uint64_t oldBytes = 0, newBytes = 0, patchBytes = 0;
};

// Where the builder keeps the compressed blocks until the manifest, which precedes them in
// the patch data, is complete: appended in order, then read back (twice) when the patch is
// written. A file beside the output keeps the builder's memory independent of the patch size.
class BlockSpill {
 public:
  virtual ~BlockSpill() = default;
  virtual Status Append(ByteView bytes) = 0;
  // Everything appended so far; no Append may follow.
  virtual Result<ReadFile*> ReadBack() = 0;
};

class MemoryBlockSpill final : public BlockSpill {
 public:
  Status Append(ByteView bytes) override;
  Result<ReadFile*> ReadBack() override;

 private:
  Bytes bytes_;
  std::unique_ptr<MemoryReadFile> reader_;
};

// Progress of the build: the path being worked on, bytes of the new build done of the total.
// Sent on the thread that called BuildPatch, several times a second while a large file is
// worked on (the bytes done move inside it) and at least once per file.
using BuildProgress =
    std::function<void(std::string_view path, uint64_t doneBytes, uint64_t totalBytes)>;

// Diffs every old tree against the new tree and writes one patch that updates any of them.
// Fails with kBadPath when a path in a tree is not allowed (the message names it in
// `problem`), kUnsupported when a file becomes a directory or names differ only in case,
// kBadArgument for a fallback path that is not a file of the new build or a bad build name,
// kStopped when options.stop was set.
Status BuildPatch(const std::vector<OldBuild>& oldBuilds, const OldBuild& newBuild,
                  const BuildOptions& options, BlockSpill& spill, WriteFile& out,
                  BuildSummary& summary, std::string& problem, const BuildProgress& progress);

}  // namespace tilv2
