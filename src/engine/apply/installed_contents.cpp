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

// For every path the manifest names, the contents expected there: as a target (its new and
// old contents), a file to delete, or a recipe's source.
std::map<std::string, std::vector<ContentId>> ExpectedContents(const Manifest& manifest) {
  std::map<std::string, std::vector<ContentId>> expected;
  auto expect = [&](std::string_view path, uint32_t content) {
    expected[std::string(path)].push_back(manifest.contents[content]);
  };
  for (const ManifestEntry& entry : manifest.entries) {
    for (uint32_t old : entry.oldContents) expect(entry.path, old);
    if (entry.op != Operation::kFile) continue;
    expect(entry.path, entry.newContent);
    for (const Recipe& recipe : entry.recipes) {
      if (recipe.method == Method::kCopy) expect(recipe.sourcePath, entry.newContent);
      if (recipe.ReadsSource()) expect(SourcePathOf(entry, recipe), recipe.sourceContent);
    }
  }
  return expected;
}

// The one content of `size` among `expected`, or null when there is none or more than one.
const ContentId* OnlyContentOfSize(const std::vector<ContentId>& expected, uint64_t size) {
  const ContentId* only = nullptr;
  for (const ContentId& content : expected) {
    if (content.size != size) continue;
    if (only && only->hash != content.hash) return nullptr;
    only = &content;
  }
  return only;
}

}  // namespace

InstalledContents::InstalledContents(FileSystem& fs, const Manifest& manifest,
                                     std::function<bool(uint64_t)> onBytes,
                                     ContentConfirmation* presumeBySize)
    : fs_(fs),
      onBytes_(std::move(onBytes)),
      expected_(ExpectedContents(manifest)),
      presumeBySize_(presumeBySize) {
  // A fallback may replace any content; the journal needs the hash of what it replaces.
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op == Operation::kFile && entry.fallback) hashAnySize_.insert(entry.path);
  }
}

Result<uint64_t> InstalledBytesToHash(FileSystem& fs, const Manifest& manifest,
                                      const std::function<bool(uint64_t looks)>& onLook) {
  std::set<std::string_view> anySize;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op == Operation::kFile && entry.fallback) anySize.insert(entry.path);
  }
  uint64_t total = 0;
  for (const auto& [path, contents] : ExpectedContents(manifest)) {
    uint64_t largest = 0;
    for (const ContentId& content : contents) largest = std::max(largest, content.size);
    const bool hashedAnySize = anySize.count(path) != 0;
    if (largest <= kLookedAtFrom && !hashedAnySize) {
      total += largest;
      continue;
    }
    Result<EntryInfo> info = fs.Stat(path);
    if (onLook && !onLook(1)) return Status::kStopped;
    // A path that cannot be looked at fails the run where it plans; it hashes nothing.
    if (!info.ok() || info->kind != EntryKind::kFile) continue;
    const uint64_t size = info->size;
    if (hashedAnySize || std::any_of(contents.begin(), contents.end(),
                                     [size](const ContentId& c) { return c.size == size; })) {
      total += size;
    }
  }
  return total;
}

Result<const InstalledFile*> InstalledContents::Look(const std::string& path) {
  if (auto it = seen_.find(path); it != seen_.end()) return &it->second;
  Result<EntryInfo> info = fs_.Stat(path);
  if (!info.ok()) return info.status();
  InstalledFile file;
  file.kind = info->kind;
  file.size = info->size;
  auto expected = expected_.find(path);
  const std::vector<ContentId> none;
  const std::vector<ContentId>& contents = expected != expected_.end() ? expected->second : none;
  const bool anySize = hashAnySize_.count(path) != 0;
  const bool knownSize = std::any_of(contents.begin(), contents.end(),
                                     [&](const ContentId& c) { return c.size == file.size; });
  if (file.kind == EntryKind::kFile && presumeBySize_ && !anySize) {
    if (const ContentId* only = OnlyContentOfSize(contents, file.size)) {
      // Proved by its hash while the run stages (ContentConfirmation).
      file.hash = only->hash;
      file.shortHash = only->shortHash;
      presumeBySize_->Presume(path, *only);
      if (onBytes_ && !onBytes_(file.size)) return Status::kStopped;
      return &seen_.emplace(path, file).first->second;
    }
  }
  if (file.kind == EntryKind::kFile && (knownSize || anySize)) {
    if (buffer_.empty()) buffer_.resize(kReadChunk);
    Result<ContentDigest> hash = HashFile(fs_, path, buffer_, onBytes_);
    if (!hash.ok()) return hash.status();
    file.hash = *hash;
  }
  return &seen_.emplace(path, file).first->second;
}

Status ChooseRecipe(const Manifest& manifest, const ManifestEntry& entry,
                    InstalledContents& installed, FileChoice& choice, std::string& failedPath) {
  choice = FileChoice();
  Result<const InstalledFile*> target = installed.Look(entry.path);
  if (!target.ok()) return target.status();
  const InstalledFile& file = **target;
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
        Result<const InstalledFile*> source =
            installed.Look(std::string(SourcePathOf(entry, recipe)));
        if (!source.ok()) return source.status();
        if ((*source)->Holds(wanted)) {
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
  Result<const InstalledFile*> source = installed.Look(failedPath);
  if (!source.ok()) return source.status();
  return (*source)->kind == EntryKind::kNone ? Status::kNotFound : Status::kOldContentMismatch;
}

Result<DeleteChoice> ChooseDeletion(const Manifest& manifest, const ManifestEntry& entry,
                                    InstalledContents& installed, ContentId& found) {
  Result<const InstalledFile*> target = installed.Look(entry.path);
  if (!target.ok()) return target.status();
  const InstalledFile& file = **target;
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
