// Recipe choice against the installation.
#include "engine/apply/installed_contents.h"

#include <algorithm>

#include "engine/apply/content_confirmation.h"
#include "engine/apply/content_hash.h"

namespace tilv2 {
namespace {

constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

std::optional<ContentId> InstalledFile::Content() const {
  if (kind != EntryKind::kFile || !hash) return std::nullopt;
  return ContentId{size, *hash, shortHash};
}

bool InstalledFile::Holds(const ContentId& content) const {
  return kind == EntryKind::kFile && hash && content.Matches(size, *hash);
}

namespace {

// The one content of `size` among `expected`, or null when there is none or more than one.
const ContentId* OnlyContentOfSize(const Manifest& manifest, std::span<const uint32_t> expected,
                                   uint64_t size) {
  const ContentId* only = nullptr;
  for (uint32_t index : expected) {
    const ContentId& content = manifest.contents[index];
    if (content.size != size) continue;
    if (only && only->hash != content.hash) return nullptr;
    only = &content;
  }
  return only;
}

}  // namespace

ExpectedContents::ExpectedContents(const Manifest& manifest) {
  // Every path with each content expected there once (none for a path named only as a file to
  // delete without old contents), sorted by path and content. An entry's mentions are made
  // distinct before they are kept: its recipes may name the same source hundreds of times.
  constexpr uint32_t kNoContent = UINT32_MAX;
  using Mention = std::pair<std::string_view, uint32_t>;
  std::vector<Mention> mentions, ofEntry;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op != Operation::kFile && entry.op != Operation::kDeleteFile) continue;
    ofEntry.clear();
    if (entry.op == Operation::kDeleteFile && entry.oldContents.empty()) {
      ofEntry.emplace_back(entry.path, kNoContent);
    }
    for (uint32_t old : entry.oldContents) ofEntry.emplace_back(entry.path, old);
    if (entry.op == Operation::kFile) {
      ofEntry.emplace_back(entry.path, entry.newContent);
      for (const Recipe& recipe : entry.recipes) {
        if (recipe.method == Method::kCopy)
          ofEntry.emplace_back(recipe.sourcePath, entry.newContent);
        if (recipe.ReadsSource()) {
          ofEntry.emplace_back(SourcePathOf(entry, recipe), recipe.sourceContent);
        }
      }
    }
    std::sort(ofEntry.begin(), ofEntry.end());
    mentions.insert(mentions.end(), ofEntry.begin(), std::unique(ofEntry.begin(), ofEntry.end()));
  }
  std::sort(mentions.begin(), mentions.end());
  mentions.erase(std::unique(mentions.begin(), mentions.end()), mentions.end());
  for (const auto& [path, content] : mentions) {
    if (paths_.empty() || paths_.back().path != path) {
      paths_.push_back({path, uint32_t(contents_.size()), uint32_t(contents_.size())});
    }
    if (content != kNoContent) {
      contents_.push_back(content);
      paths_.back().end = uint32_t(contents_.size());
    }
  }
  mentions = {};
  paths_.shrink_to_fit();
  contents_.shrink_to_fit();
  // A fallback may replace any content; the journal needs the hash of what it replaces.
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op != Operation::kFile || !entry.fallback) continue;
    paths_[size_t(Find(entry.path) - paths_.data())].anySize = true;
  }
}

const ExpectedContents::Path* ExpectedContents::Find(std::string_view path) const {
  auto it =
      std::lower_bound(paths_.begin(), paths_.end(), path,
                       [](const Path& p, std::string_view wanted) { return p.path < wanted; });
  return it != paths_.end() && it->path == path ? &*it : nullptr;
}

InstalledContents::InstalledContents(FileSystem& fs, const Manifest& manifest,
                                     std::function<bool(uint64_t)> onBytes,
                                     ContentConfirmation* presumeBySize)
    : fs_(fs),
      manifest_(manifest),
      onBytes_(std::move(onBytes)),
      expected_(manifest),
      presumeBySize_(presumeBySize),
      seen_(expected_.Paths().size()) {}

Result<uint64_t> InstalledBytesToHash(FileSystem& fs, const Manifest& manifest,
                                      const std::function<bool(uint64_t looks)>& onLook) {
  uint64_t total = 0;
  const ExpectedContents expected(manifest);
  for (const ExpectedContents::Path& path : expected.Paths()) {
    const std::span<const uint32_t> contents = expected.ContentsOf(path);
    uint64_t largest = 0;
    for (uint32_t content : contents) largest = std::max(largest, manifest.contents[content].size);
    if (largest <= kLookedAtFrom && !path.anySize) {
      total += largest;
      continue;
    }
    Result<EntryInfo> info = fs.Stat(std::string(path.path));
    if (onLook && !onLook(1)) return Status::kStopped;
    // A path that cannot be looked at fails the run where it plans; it hashes nothing.
    if (!info.ok() || info->kind != EntryKind::kFile) continue;
    const uint64_t size = info->size;
    if (path.anySize || std::any_of(contents.begin(), contents.end(), [&](uint32_t c) {
          return manifest.contents[c].size == size;
        })) {
      total += size;
    }
  }
  return total;
}

Result<InstalledFile> InstalledContents::Look(std::string_view path) {
  const ExpectedContents::Path* expected = expected_.Find(path);
  if (!expected) return LookFirst(path, nullptr);  // no path of the manifest: not kept
  Seen& seen = seen_[size_t(expected - expected_.Paths().data())];
  if (!seen.looked) {
    Result<InstalledFile> file = LookFirst(path, expected);
    if (!file.ok()) return file.status();
    seen.looked = true;
    seen.kind = file->kind;
    seen.size = file->size;
    seen.shortHash = file->shortHash;
    if (file->hash) {
      seen.hash = uint32_t(hashes_.size());
      hashes_.push_back(*file->hash);
    }
    return *file;
  }
  InstalledFile file;
  file.kind = seen.kind;
  file.size = seen.size;
  file.shortHash = seen.shortHash;
  if (seen.hash != kNoHash) file.hash = hashes_[seen.hash];
  return file;
}

Result<InstalledFile> InstalledContents::LookFirst(std::string_view path,
                                                   const ExpectedContents::Path* expected) {
  const std::string name(path);
  Result<EntryInfo> info = fs_.Stat(name);
  if (!info.ok()) return info.status();
  InstalledFile file;
  file.kind = info->kind;
  file.size = info->size;
  const std::span<const uint32_t> contents =
      expected ? expected_.ContentsOf(*expected) : std::span<const uint32_t>();
  const bool anySize = expected && expected->anySize;
  const bool knownSize = std::any_of(contents.begin(), contents.end(), [&](uint32_t c) {
    return manifest_.contents[c].size == file.size;
  });
  if (file.kind == EntryKind::kFile && presumeBySize_ && !anySize) {
    if (const ContentId* only = OnlyContentOfSize(manifest_, contents, file.size)) {
      // Proved by its hash while the run stages (ContentConfirmation).
      file.hash = only->hash;
      file.shortHash = only->shortHash;
      presumeBySize_->Presume(name, *only);
      if (onBytes_ && !onBytes_(file.size)) return Status::kStopped;
      return file;
    }
  }
  if (file.kind == EntryKind::kFile && (knownSize || anySize)) {
    if (buffer_.empty()) buffer_.resize(kReadChunk);
    Result<ContentDigest> hash = HashFile(fs_, name, buffer_, onBytes_);
    if (!hash.ok()) return hash.status();
    file.hash = *hash;
  }
  return file;
}

Status ChooseRecipe(const Manifest& manifest, const ManifestEntry& entry,
                    InstalledContents& installed, FileChoice& choice, std::string& failedPath) {
  choice = FileChoice();
  Result<InstalledFile> target = installed.Look(entry.path);
  if (!target.ok()) return target.status();
  const InstalledFile& file = *target;
  if (file.Holds(manifest.contents[entry.newContent])) {
    choice.alreadyNew = true;
    return Status::kOk;
  }
  if (file.kind != EntryKind::kNone) {
    const bool known =
        std::any_of(entry.oldContents.begin(), entry.oldContents.end(),
                    [&](uint32_t old) { return file.Holds(manifest.contents[old]); });
    if (file.kind != EntryKind::kFile || (!known && !entry.fallback)) {
      // Nothing may be lost silently. A path no old build had is a file in the way.
      failedPath = entry.path;
      return entry.oldContents.empty() ? Status::kUnexpectedFile : Status::kOldContentMismatch;
    }
    choice.targetExists = true;
    choice.unknownReplaced = !known;
    choice.found = *file.Content();  // hashed: a known size, or a fallback entry
  }
  for (const Recipe& recipe : entry.recipes) {
    switch (recipe.method) {
      case Method::kWhole:
        choice.recipe = &recipe;
        return Status::kOk;
      case Method::kCopy:
      case Method::kDelta:
      case Method::kLz: {
        const ContentId& wanted = recipe.method == Method::kCopy
                                      ? manifest.contents[entry.newContent]
                                      : manifest.contents[recipe.sourceContent];
        Result<InstalledFile> source = installed.Look(SourcePathOf(entry, recipe));
        if (!source.ok()) return source.status();
        if (source->Holds(wanted)) {
          choice.recipe = &recipe;
          return Status::kOk;
        }
        break;
      }
    }
  }
  // No recipe's source is installed: name the file the first recipe needed.
  const Recipe& first = entry.recipes.front();
  failedPath = std::string(SourcePathOf(entry, first));
  Result<InstalledFile> source = installed.Look(failedPath);
  if (!source.ok()) return source.status();
  return source->kind == EntryKind::kNone ? Status::kNotFound : Status::kOldContentMismatch;
}

Result<DeleteChoice> ChooseDeletion(const Manifest& manifest, const ManifestEntry& entry,
                                    InstalledContents& installed, ContentId& found) {
  Result<InstalledFile> target = installed.Look(entry.path);
  if (!target.ok()) return target.status();
  const InstalledFile& file = *target;
  if (file.kind == EntryKind::kNone) return DeleteChoice::kAbsent;
  for (uint32_t old : entry.oldContents) {
    if (file.Holds(manifest.contents[old])) {
      found = *file.Content();
      return DeleteChoice::kDelete;
    }
  }
  return DeleteChoice::kKeepUnknown;
}

}  // namespace tilv2
