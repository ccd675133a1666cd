// What each path of the new build holds in each old build (release side only).
//
// The trees are checked first (paths the format allows, names that differ only in case, a
// file that becomes a directory), then every file of every tree is hashed once, in parallel.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/builder/patch_build.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

// One old tree with the content id of each of its files, and where each content lies.
struct HashedTree {
  const TreeSnapshot* tree = nullptr;
  std::map<std::string, size_t> fileIndex;       // path -> index into tree->files
  std::vector<ContentId> contents;               // per file of tree->files
  std::map<ContentId, std::string> firstPathOf;  // content -> its first path, in path order

  const TreeFile* Find(const std::string& path) const;
  std::optional<ContentId> ContentAt(const std::string& path) const;
};

// A file of the new build and what its path holds in each old build.
struct FileAcrossBuilds {
  const TreeFile* newFile = nullptr;
  ContentId newContent;
  std::vector<std::optional<ContentId>> old;  // per old build; empty: the path is absent
};

// A path that some old build has and the new build has not.
struct DeletedAcrossBuilds {
  std::string path;
  std::vector<ContentId> oldContents;  // sorted, distinct
};

struct TreeDiff {
  std::vector<HashedTree> oldTrees;
  std::vector<FileAcrossBuilds> files;         // every file of the new build, by path
  std::vector<DeletedAcrossBuilds> deletions;  // by path
  std::vector<std::string> createDirectories;  // missing in some old build; parents first
  std::vector<std::string> removeDirectories;  // gone from the new build; children first
};

// kBadPath for a path the format does not allow, kUnsupported for names that differ only in
// case or a file that becomes a directory, the reader's status for a file that cannot be
// read; `problem` names the path (and the reason). kStopped when `stop` is set while the
// files are hashed.
Status DiffTrees(const std::vector<OldBuild>& oldBuilds, const TreeSnapshot& newTree,
                 unsigned threads, TreeDiff& diff, std::string& problem,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace tilv2
