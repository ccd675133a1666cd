// Checks made before a command does any work, so that what it writes can never land on what
// it reads: an output (or a file written beside it) that is an input or lies inside an input
// tree, an output that is a directory or exists already, the same tree given twice, and a
// patch that would replace or delete itself.
//
// Paths are compared by what they resolve to, not by their spelling: directories are resolved
// with their links and "..", and two names are one file when the file system says so (device
// and inode, or volume and file index on Windows), so hard links, symbolic links and a
// different case on a case-insensitive file system are seen through.
//
// Every function returns "" when all is well, else one line that names the path and the
// reason (without the command's prefix).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/format/patch_format.h"

namespace tilv2::cli {

// Something a command reads.
struct GuardedInput {
  std::string path;   // as the user gave it (UTF-8)
  std::string role;   // how a message names it: "the new tree", "the updater", ...
  bool tree = false;  // a directory: every file below it is read too
};

// A file a command writes: the output, or a file it writes beside the output.
struct WrittenFile {
  std::string path;
  std::string role;  // "the output", "the partial output OUTPUT.partial", ...
};

// A written file that is an input, or lies inside an input tree (also when it is a link that
// leads there).
std::string CheckWrittenFiles(std::span<const WrittenFile> written,
                              std::span<const GuardedInput> inputs);

// The output is an existing directory, or an existing file and `force` is false.
std::string CheckOutputIsFree(const std::string& output, bool force);

// Two trees that are one directory, or one inside the other.
std::string CheckDistinctTrees(std::span<const GuardedInput> trees);

// A written file that exists and is another name (a hard link) of one of `files`, each
// named relative to `root`: for outputs that might be linked into a tree just scanned.
std::string CheckNotLinkedInto(std::span<const WrittenFile> written, const GuardedInput& root,
                               std::span<const std::string> files);

// For apply: PATCH is one of the files of DIR that the manifest replaces or deletes.
std::string CheckPatchIsNotChanged(const std::string& patch, const std::string& directory,
                                   const Manifest& manifest);

}  // namespace tilv2::cli
