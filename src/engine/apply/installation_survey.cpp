// The survey of installation_survey.h.
#include "engine/apply/installation_survey.h"

#include <algorithm>
#include <map>

#include "engine/apply/content_hash.h"

namespace tilv2 {

Result<InstallationSurvey> SurveyInstallation(const Manifest& manifest, FileSystem& fs,
                                              const std::function<bool(uint64_t)>& onBytes) {
  // Each path the patch reads, in manifest order, with the contents it knows there.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const ContentId*>> known;
  auto know = [&](const std::string& path, uint32_t content) {
    if (content >= manifest.contents.size()) return;
    auto [it, added] = known.try_emplace(path);
    if (added) order.push_back(path);
    it->second.push_back(&manifest.contents[content]);
  };
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op != Operation::kFile && entry.op != Operation::kDeleteFile) continue;
    for (uint32_t content : entry.oldContents) know(entry.path, content);
    for (const Recipe& recipe : entry.recipes) {
      // A copy's source holds the new content; a delta's the content it names.
      if (recipe.sourcePath.empty()) continue;
      know(recipe.sourcePath,
           recipe.method == Method::kCopy ? entry.newContent : recipe.sourceContent);
    }
    // A file already made new matches too; a file no old build had is not read.
    if (entry.op == Operation::kFile && known.count(entry.path)) {
      know(entry.path, entry.newContent);
    }
  }

  InstallationSurvey survey;
  Bytes buffer(kHashChunk);
  std::map<std::string, ContentDigest> hashed;  // each file hashed once
  auto hashOf = [&](const std::string& path) -> Result<ContentDigest> {
    if (auto it = hashed.find(path); it != hashed.end()) return it->second;
    Result<ContentDigest> hash = HashFile(fs, path, buffer, onBytes);
    if (hash.ok()) hashed.emplace(path, *hash);
    return hash;
  };
  for (const std::string& path : order) {
    ++survey.filesRead;
    Result<EntryInfo> info = fs.Stat(path);
    if (!info.ok()) {
      survey.differing.push_back({path, "cannot be read"});
      continue;
    }
    if (info->kind != EntryKind::kFile) {
      survey.differing.push_back({path, info->kind == EntryKind::kNone ? "missing" : "not a file"});
      continue;
    }
    const std::vector<const ContentId*>& contents = known[path];
    const bool sizeKnown = std::any_of(contents.begin(), contents.end(),
                                       [&](const ContentId* id) { return id->size == info->size; });
    bool matches = false;
    if (sizeKnown) {
      Result<ContentDigest> hash = hashOf(path);
      if (hash.status() == Status::kStopped) return Status::kStopped;
      if (!hash.ok()) {
        survey.differing.push_back({path, "cannot be read"});
        continue;
      }
      matches = std::any_of(contents.begin(), contents.end(),
                            [&](const ContentId* id) { return id->Matches(info->size, *hash); });
    }
    if (matches) {
      ++survey.filesMatching;
    } else {
      survey.differing.push_back({path, "other content"});
    }
  }

  bool makesFile = false;
  survey.holdsNewBuild = true;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op != Operation::kFile && entry.op != Operation::kDeleteFile) continue;
    Result<EntryInfo> info = fs.Stat(entry.path);
    if (entry.op == Operation::kDeleteFile) {
      survey.holdsNewBuild = info.ok() && info->kind == EntryKind::kNone;
    } else {
      makesFile = true;
      const ContentId* content = entry.newContent < manifest.contents.size()
                                     ? &manifest.contents[entry.newContent]
                                     : nullptr;
      survey.holdsNewBuild =
          content && info.ok() && info->kind == EntryKind::kFile && info->size == content->size;
      if (survey.holdsNewBuild) {
        Result<ContentDigest> hash = hashOf(entry.path);
        if (hash.status() == Status::kStopped) return Status::kStopped;
        survey.holdsNewBuild = hash.ok() && content->Matches(info->size, *hash);
      }
    }
    if (!survey.holdsNewBuild) break;
  }
  survey.holdsNewBuild = survey.holdsNewBuild && makesFile;
  return survey;
}

}  // namespace tilv2
