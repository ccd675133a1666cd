// The builder's view of a build tree on disk: every directory listed and every file's size, in
// the TreeSnapshot the builder diffs, with a TreeReader that reads a file only when the builder
// works on it (release side only: tree_scan_posix.cpp on POSIX, tree_scan_win32.cpp on Windows).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/builder/patch_build.h"

namespace tilv2 {

// Files up to this size are read into memory when they are needed; larger ones are mapped
// read-only for as long as the builder holds them.
inline constexpr uint64_t kReadIntoMemoryBytes = 1u << 20;

// Which entries a scan leaves out: called with each entry's path (relative, '/'-separated)
// and whether it is a directory; true leaves the entry out, a directory with all below it.
using ScanSkip = std::function<bool(std::string_view path, bool directory)>;

// Every file and directory below `root`, sorted by name within each directory, except those
// `skip` leaves out. No file is opened here, and none stays open after: a tree of any number
// of files can be built. Symbolic links and other special files are kUnsupported, a path
// longer than a patch allows kBadPath, a directory that cannot be listed the system's status
// with `problem` "cannot read ROOT/PATH: CALL: REASON"; otherwise `problem` names the path and
// why.
struct ScannedTree {
  TreeSnapshot snapshot;
};
Result<ScannedTree> ScanTree(const std::string& root, std::string& problem,
                             const ScanSkip& skip = {});

}  // namespace tilv2
