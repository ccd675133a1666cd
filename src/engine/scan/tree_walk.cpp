// The depth-first walk over a platform's directory listings.
#include "engine/scan/tree_walk.h"

#include <algorithm>

#include "engine/builder/path_refusal.h"
#include "engine/common/relative_path.h"

namespace tilv2 {
namespace {

// The listing of one directory, sorted by name.
Status ListSorted(const ListDirectory& list, const std::string& relative,
                  std::vector<ListedEntry>& entries, std::string& reason) {
  const Status status = list(relative, entries, reason);
  // std::string compares as unsigned bytes, so the order does not depend on the locale or the
  // platform: "A.txt", "a", "b.txt". The sort also runs after a failed listing, whose entries the
  // walk then ignores.
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return status;
}

}  // namespace

Result<ScannedTree> WalkTree(const std::string& root, const ListDirectory& list,
                             const std::shared_ptr<const TreeReader>& reader, std::string& problem,
                             const ScanSkip& skip) {
  ScannedTree tree;
  // Without recursion: a tree may be as deep as a patch's paths allow.
  struct Frame {
    std::string relative;
    std::vector<ListedEntry> entries;
    size_t next = 0;
  };
  // The first frame is the root, with an empty relative path. Each frame holds one directory's
  // listing and the index of the entry to take next.
  std::vector<Frame> stack(1);
  std::string reason;
  if (Status s = ListSorted(list, "", stack.back().entries, reason); s != Status::kOk) {
    problem = "cannot read " + root + ": " + reason;
    return s;
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the entry is handled, so when the walk comes back up from a
    // subdirectory it resumes with the next entry.
    const ListedEntry& entry = frame.entries[frame.next++];
    const std::string path =
        frame.relative.empty() ? entry.name : frame.relative + "/" + entry.name;
    // The skip comes before each refusal below, so a skipped link or special file is no error, and
    // a skipped directory is never listed.
    if (skip && skip(path, entry.directory)) continue;
    if (path.size() > kMaxRelativePathBytes) {
      problem = "path not allowed in a patch: " + path + " (" + PathRefusal(path) + ")";
      return Status::kBadPath;
    }
    // Must be tested before `directory`: a junction has both flags set and would otherwise be
    // entered.
    if (entry.link) {
      problem = path + " (a link, not a regular file or directory)";
      return Status::kUnsupported;
    }
    if (entry.directory) {
      // Recorded before its contents are listed, so a parent stands before its subdirectories.
      tree.snapshot.directories.push_back(path);
      Frame inner{path, {}, 0};
      if (Status s = ListSorted(list, path, inner.entries, reason); s != Status::kOk) {
        problem = "cannot read " + root + "/" + path + ": " + reason;
        return s;
      }
      stack.push_back(std::move(inner));  // `frame` is not used past here
    } else if (entry.special) {
      problem = path + " (not a regular file or directory)";
      return Status::kUnsupported;
    } else {
      tree.snapshot.files.emplace_back(path, entry.size, reader);
    }
  }
  return tree;
}

}  // namespace tilv2
