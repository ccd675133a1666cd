// The walk both tree scans share: depth first from the root, each directory's entries in name
// order (by their UTF-8 bytes), the skip, the patch's path limit, what is refused and how a
// failure is told. The platform gives only the listing of one directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/scan/tree_scan.h"

namespace tilv2 {

// One entry of a directory as the platform lists it.
struct ListedEntry {
  std::string name;        // UTF-8
  bool directory = false;  // a directory (a link to one too, where the platform says so)
  bool link = false;       // a link the platform tells apart: refused as one
  bool special = false;    // neither a regular file nor a directory: refused
  uint64_t size = 0;
};

// Lists the directory at `relative` below the root (the root itself when empty) into
// `entries`, in any order. On failure the status and, in `reason`, the call and the system's
// text for it.
using ListDirectory = std::function<Status(const std::string& relative,
                                           std::vector<ListedEntry>& entries, std::string& reason)>;

// The tree below `root` (as the user named it, for messages) as ScanTree describes it; each
// file is read later through `reader`.
Result<ScannedTree> WalkTree(const std::string& root, const ListDirectory& list,
                             const std::shared_ptr<const TreeReader>& reader, std::string& problem,
                             const ScanSkip& skip);

}  // namespace tilv2
