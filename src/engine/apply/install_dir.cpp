// What the apply phases and recovery ask of the install directory.
#include "engine/apply/install_dir.h"

#include <memory>

#include "engine/common/relative_path.h"

namespace tilv2 {

Result<Content> Classify(FileSystem& fs, std::string_view path, const ContentId* old,
                         const ContentId* fresh, Bytes& buffer,
                         const std::function<bool(uint64_t)>& onBytes) {
  Result<EntryInfo> info = fs.Stat(path);
  if (!info.ok()) return info.status();
  if (info->kind == EntryKind::kNone) return Content::kAbsent;
  if (info->kind != EntryKind::kFile) return Content::kNotAFile;
  const bool mayBeOld = old && info->size == old->size;
  const bool mayBeNew = fresh && info->size == fresh->size;
  if (!mayBeOld && !mayBeNew) return Content::kOther;
  Result<ContentDigest> hash = HashFile(fs, path, buffer, onBytes);
  if (!hash.ok()) return hash.status();
  if (mayBeNew && fresh->Matches(info->size, *hash)) return Content::kNew;
  if (mayBeOld && old->Matches(info->size, *hash)) return Content::kOld;
  return Content::kOther;
}

Status FindLinkOnPath(FileSystem& fs, std::string_view path,
                      std::set<std::string>& plainDirectories, std::string& link) {
  for (size_t end = 0; end != std::string_view::npos;) {
    end = path.find('/', end + 1);
    const std::string_view prefix = path.substr(0, end);
    const std::string folded = FoldCase(prefix);
    if (plainDirectories.count(folded)) continue;
    Result<EntryInfo> info = fs.Stat(prefix);
    if (!info.ok()) return info.status();
    if (info->kind == EntryKind::kOther) {
      link = std::string(prefix);
      return Status::kBadPath;
    }
    if (info->kind != EntryKind::kDirectory) break;  // nothing more to pass through
    plainDirectories.insert(folded);
  }
  return Status::kOk;
}

Status RemoveIfPresent(FileSystem& fs, std::string_view path) {
  Result<EntryInfo> info = fs.Stat(path);
  if (!info.ok()) return info.status();
  if (info->kind == EntryKind::kNone) return Status::kOk;
  return fs.RemoveFile(path);
}

}  // namespace tilv2
