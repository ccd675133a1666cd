// Which recipe an installation can use for each file of the new build (the rebuilding with it
// is rebuild/reconstruct.h's, included here for the phases that do both).
//
// The installation is looked at once: each path the patch names (a target, a file to delete,
// the source of a copy or a delta) is stat'ed once and hashed at most once, and only when its
// size is that of a content the patch knows for that path. An apply may instead take a file
// for the one content of its size and prove it while it stages (ContentConfirmation, in
// content_confirmation.h). Recipes are taken in the manifest's order of preference; the first
// whose source is installed wins. Sources are read before the commit changes anything, so a
// copy or a delta may start from a file that the new build deletes, moves or changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/format/patch_format.h"
#include "engine/format/stream_reader.h"
#include "engine/rebuild/delta_apply.h"
#include "engine/rebuild/reconstruct.h"

namespace tilv2 {

class ContentConfirmation;

// What a path of the installation holds.
struct InstalledFile {
  EntryKind kind = EntryKind::kNone;
  uint64_t size = 0;
  std::optional<ContentDigest> hash;  // hashed only when the size was one the patch knows
  bool shortHash = false;             // hash is the short hash of a content presumed from the size
  // The content id when the file was hashed.
  std::optional<ContentId> Content() const;
  bool Holds(const ContentId& content) const;
};

// Every path the manifest names (a target, a file to delete, the source of a copy or a delta)
// with the contents expected there, sorted by path: each path a view of the manifest's own
// string (the manifest outlives the table) and its contents a run of distinct indices into the
// manifest's list, in increasing order.
class ExpectedContents {
 public:
  struct Path {
    std::string_view path;
    uint32_t begin = 0, end = 0;  // of contents()
    bool anySize = false;         // the target of a fallback entry: hashed whatever its size
  };
  explicit ExpectedContents(const Manifest& manifest);
  // The record of `path`, or null when the manifest does not name it.
  const Path* Find(std::string_view path) const;
  std::span<const uint32_t> ContentsOf(const Path& path) const {
    return std::span<const uint32_t>(contents_).subspan(path.begin, path.end - path.begin);
  }
  const std::vector<Path>& Paths() const { return paths_; }

 private:
  std::vector<Path> paths_;
  std::vector<uint32_t> contents_;
};

class InstalledContents {
 public:
  // `onBytes` is told how many bytes were hashed; its false stops the hashing (kStopped).
  // With `presumeBySize`, a file whose size only one expected content has is taken to hold
  // it, unhashed, and handed to `presumeBySize` to prove.
  InstalledContents(FileSystem& fs, const Manifest& manifest, std::function<bool(uint64_t)> onBytes,
                    ContentConfirmation* presumeBySize = nullptr);

  // The path's kind and size, and its hash when its size is one of the contents the
  // manifest expects there (as a target, a file to delete or a recipe's source). Each path is
  // looked at once; a second look answers from what the first found.
  Result<InstalledFile> Look(std::string_view path);

 private:
  // What a look found, kept for each path of the manifest (one record each, beside the path's
  // expected contents; a hash only for the files hashed).
  static constexpr uint32_t kNoHash = UINT32_MAX;
  struct Seen {
    uint64_t size = 0;
    uint32_t hash = kNoHash;  // index into hashes_
    EntryKind kind = EntryKind::kNone;
    bool looked = false;
    bool shortHash = false;
  };
  Result<InstalledFile> LookFirst(std::string_view path, const ExpectedContents::Path* expected);

  FileSystem& fs_;
  const Manifest& manifest_;
  std::function<bool(uint64_t)> onBytes_;
  ExpectedContents expected_;
  ContentConfirmation* presumeBySize_;
  std::vector<Seen> seen_;  // parallel to expected_.Paths()
  std::vector<ContentDigest> hashes_;
  Bytes buffer_;
};

// Bytes of installed files that a run hashes, for progress: at each path the manifest expects
// contents at, the largest of them; where that is more than kLookedAtFrom bytes, or the path is
// a fallback's target (hashed whatever its size), the installed file's size when it is one the
// run hashes, else nothing: a declared size no file has (a delete of 2^61 bytes) weighs
// nothing. `onLook` is told of each path looked at; its false stops the count (kStopped).
inline constexpr uint64_t kLookedAtFrom = 16u << 20;
Result<uint64_t> InstalledBytesToHash(FileSystem& fs, const Manifest& manifest,
                                      const std::function<bool(uint64_t looks)>& onLook);

// What the applier does with one file entry.
struct FileChoice {
  bool alreadyNew = false;         // the target has its new content: nothing to do
  const Recipe* recipe = nullptr;  // otherwise the recipe to stage it with
  bool targetExists = false;       // a file is replaced (else added)
  ContentId found;                 // what the target holds now (when it exists)
  bool unknownReplaced = false;    // its content is no old build's: replaced by the fallback
};

// kOldContentMismatch when the target holds content no old build had and the entry has no
// fallback, or when it is not a file (kUnexpectedFile when no old build had the path); when no
// recipe's source is installed, kOldContentMismatch (the source is there with other content) or
// kNotFound (it is missing). `failedPath` names the file concerned.
Status ChooseRecipe(const Manifest& manifest, const ManifestEntry& entry,
                    InstalledContents& installed, FileChoice& choice, std::string& failedPath);

// What the applier does with a file to delete.
enum class DeleteChoice { kAbsent, kDelete, kKeepUnknown };
Result<DeleteChoice> ChooseDeletion(const Manifest& manifest, const ManifestEntry& entry,
                                    InstalledContents& installed, ContentId& found);

}  // namespace tilv2
