// Checking the trees and lining the old builds up per path.
#include "engine/builder/tree_diff.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine/builder/path_refusal.h"
#include "engine/common/relative_path.h"

namespace tilv2 {
namespace {

// Every path of one tree is allowed, and no two differ only in case.
Status CheckPaths(const TreeSnapshot& tree, std::string& problem) {
  std::map<std::string, std::string> folded;  // folded -> the first path seen
  auto check = [&](const std::string& path) {
    if (std::string refusal = PathRefusal(path); !refusal.empty()) {
      problem = "path not allowed in a patch: " + path + " (" + refusal + ")";
      return Status::kBadPath;
    }
    if (auto [at, added] = folded.emplace(FoldCase(path), path); !added) {
      problem = "names differ only in case, which Windows takes for one name: " + at->second +
                " and " + path;
      return Status::kUnsupported;
    }
    return Status::kOk;
  };
  for (const std::string& directory : tree.directories) {
    if (Status s = check(directory); s != Status::kOk) return s;
  }
  for (const TreeFile& file : tree.files) {
    if (Status s = check(file.path); s != Status::kOk) return s;
  }
  return Status::kOk;
}

// Spelling of every file and directory of a tree by its case-folded path; files marked.
struct Names {
  std::map<std::string, std::pair<std::string, bool>> byFolded;  // folded -> (path, isFile)
};

Names NamesOf(const TreeSnapshot& tree) {
  Names names;
  for (const std::string& path : tree.directories) names.byFolded[FoldCase(path)] = {path, false};
  for (const TreeFile& file : tree.files) names.byFolded[FoldCase(file.path)] = {file.path, true};
  return names;
}

// A name may not change only in case between two trees (Windows would keep the old
// spelling), and a file may not become a directory or the other way round.
Status CheckAgainst(const Names& a, const Names& b, const std::string& oldName,
                    std::string& problem) {
  for (const auto& [folded, name] : a.byFolded) {
    auto other = b.byFolded.find(folded);
    if (other == b.byFolded.end()) continue;
    if (other->second.first != name.first) {
      problem = "a name changes only in case: " + other->second.first + " (in old build " +
                oldName + ") -> " + name.first +
                " (in the new build). A patch cannot carry such a rename: Windows takes both "
                "for one name and keeps the old spelling. Keep the old spelling in the new "
                "build, or give the file another name";
      return Status::kUnsupported;
    }
    if (other->second.second != name.second) {
      problem = "a file becomes a directory or a directory a file: " + name.first;
      return Status::kUnsupported;
    }
  }
  return Status::kOk;
}

// The bytes' content hash; a mapped file's pages are handed back behind the hashing, so that
// hashing a large file holds a piece of it in memory, not all of it.
ContentDigest HashOf(const ContentView& content) {
  if (!content.dropPages) return ContentHash::Of(content.bytes);
  constexpr size_t kPiece = size_t(64) << 20;
  ContentHash hash;
  for (size_t at = 0; at < content.bytes.size(); at += kPiece) {
    const ByteView piece = content.bytes.subspan(at, std::min(kPiece, content.bytes.size() - at));
    hash.Update(piece);
    content.dropPages(piece);
  }
  return hash.Finish();
}

// The content hash of every file of every tree, spread over the threads; the result does not depend
// on the thread count. Each thread holds one file's bytes at a time. On a failure, `problem`
// names a file that could not be read and why, and the other threads stop; kStopped when
// stopped on request.
Status HashAll(std::vector<HashedTree>& trees, unsigned threads, const std::atomic<bool>* stop,
               std::string& problem) {
  std::vector<std::pair<size_t, size_t>> work;  // (tree, file)
  for (size_t t = 0; t < trees.size(); ++t) {
    trees[t].contents.resize(trees[t].tree->files.size());
    for (size_t f = 0; f < trees[t].tree->files.size(); ++f) work.emplace_back(t, f);
  }
  std::atomic<size_t> next{0};
  const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  std::mutex failureLock;
  Status failure = Status::kOk;
  std::string failureText;
  auto worker = [&] {
    for (size_t i = next++; i < work.size() && !stopped(); i = next++) {
      const auto [t, f] = work[i];
      const TreeFile& file = trees[t].tree->files[f];
      std::string reason;
      Result<ContentView> content = file.Load(reason);
      if (!content.ok()) {
        std::lock_guard<std::mutex> hold(failureLock);
        if (failure == Status::kOk) {
          failure = content.status();
          failureText = "cannot read " + file.Where() + ": " + reason;
        }
        next = work.size();  // the others stop at their next file
        continue;
      }
      trees[t].contents[f] = {file.size, HashOf(*content)};
    }
  };
  std::vector<std::jthread> pool;  // joined also when a thread cannot be started
  const size_t count = std::max<size_t>(1, std::min<size_t>(threads, work.size()));
  for (size_t i = 1; i < count; ++i) pool.emplace_back(worker);
  worker();
  for (std::jthread& thread : pool) thread.join();
  if (failure != Status::kOk) {
    problem = failureText;
    return failure;
  }
  return stopped() ? Status::kStopped : Status::kOk;
}

}  // namespace

const TreeFile* HashedTree::Find(const std::string& path) const {
  auto it = fileIndex.find(path);
  return it == fileIndex.end() ? nullptr : &tree->files[it->second];
}

std::optional<ContentId> HashedTree::ContentAt(const std::string& path) const {
  auto it = fileIndex.find(path);
  if (it == fileIndex.end()) return std::nullopt;
  return contents[it->second];
}

Status DiffTrees(const std::vector<OldBuild>& oldBuilds, const TreeSnapshot& newTree,
                 unsigned threads, TreeDiff& diff, std::string& problem,
                 const std::atomic<bool>* stop) {
  diff = TreeDiff();
  if (Status s = CheckPaths(newTree, problem); s != Status::kOk) return s;
  const Names newNames = NamesOf(newTree);
  // Paths gone from the new build, by folded name: every old build must spell them alike,
  // or one delete entry could not name them all.
  std::map<std::string, std::pair<std::string, bool>> gone;
  for (const OldBuild& build : oldBuilds) {
    if (Status s = CheckPaths(build.tree, problem); s != Status::kOk) return s;
    const Names oldNames = NamesOf(build.tree);
    if (Status s = CheckAgainst(newNames, oldNames, build.name, problem); s != Status::kOk) {
      return s;
    }
    for (const auto& [folded, name] : oldNames.byFolded) {
      if (newNames.byFolded.count(folded)) continue;
      auto [it, inserted] = gone.emplace(folded, name);
      if (!inserted && it->second != name) {
        problem = "old builds name a path differently: " + it->second.first + " and " + name.first;
        return Status::kUnsupported;
      }
    }
  }

  std::vector<HashedTree> trees(oldBuilds.size() + 1);
  for (size_t t = 0; t < trees.size(); ++t) {
    trees[t].tree = t < oldBuilds.size() ? &oldBuilds[t].tree : &newTree;
    for (size_t f = 0; f < trees[t].tree->files.size(); ++f) {
      trees[t].fileIndex[trees[t].tree->files[f].path] = f;
    }
  }
  if (Status s = HashAll(trees, threads, stop, problem); s != Status::kOk) return s;
  for (HashedTree& tree : trees) {
    for (const auto& [path, index] : tree.fileIndex) {  // in path order: the first path wins
      tree.firstPathOf.emplace(tree.contents[index], path);
    }
  }
  const HashedTree hashedNew = std::move(trees.back());
  trees.pop_back();

  for (const auto& [path, index] : hashedNew.fileIndex) {
    FileAcrossBuilds file;
    file.newFile = &newTree.files[index];
    file.newContent = hashedNew.contents[index];
    for (const HashedTree& tree : trees) file.old.push_back(tree.ContentAt(path));
    diff.files.push_back(std::move(file));
  }
  for (const auto& [folded, name] : gone) {
    if (!name.second) continue;
    DeletedAcrossBuilds deleted{name.first, {}};
    std::set<ContentId> contents;
    for (const HashedTree& tree : trees) {
      if (std::optional<ContentId> content = tree.ContentAt(name.first)) contents.insert(*content);
    }
    deleted.oldContents.assign(contents.begin(), contents.end());
    diff.deletions.push_back(std::move(deleted));
  }
  std::sort(diff.deletions.begin(), diff.deletions.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });

  std::set<std::string> create, remove;
  for (const OldBuild& build : oldBuilds) {
    const std::set<std::string> has(build.tree.directories.begin(), build.tree.directories.end());
    for (const std::string& directory : newTree.directories) {
      if (!has.count(directory)) create.insert(directory);
    }
  }
  for (const auto& [folded, name] : gone) {
    if (!name.second) remove.insert(name.first);
  }
  diff.createDirectories.assign(create.begin(), create.end());    // parents sort first
  diff.removeDirectories.assign(remove.rbegin(), remove.rend());  // children sort first here
  diff.oldTrees = std::move(trees);
  return Status::kOk;
}

}  // namespace tilv2
