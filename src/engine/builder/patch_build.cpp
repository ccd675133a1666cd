// The tree-level patch builder: which files changed, and the smallest payloads for each.
#include "patch_build.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "../relative_path.h"
#include "delta_build.h"
#include "stream_codec.h"
#include "zstd_compress.h"

namespace tilv2 {
namespace {

// Window sizes per stream: the control stream is small, the diff stream mostly zeros; new
// bytes (extra, whole content) get the largest window the format allows.
constexpr int kControlWindowLog = 20;
constexpr int kDiffWindowLog = kMaxWindowLog;
constexpr int kContentWindowLog = kMaxWindowLog;

struct PendingEntry {
  ManifestEntry entry;
  std::vector<Bytes> payloads;
};

Result<PayloadRef> MakePayload(PayloadRole role, ByteView data, int windowLog,
                               const BuildOptions& options, Bytes& stored) {
  PayloadRef payload;
  payload.role = role;
  payload.decodedSize = data.size();
  if (data.empty()) {
    payload.codec = Codec::kStored;
    stored.clear();
    return payload;
  }
  Result<CodedStream> coded = EncodeSmallest(data, {options.level, windowLog, options.threads});
  if (!coded.ok()) return coded.status();
  payload.codec = coded->codec;
  stored = std::move(coded->stored);
  return payload;
}

Status CheckPaths(const TreeSnapshot& tree, std::string& problem) {
  std::set<std::string> folded;
  auto check = [&](const std::string& path) {
    if (ValidateRelativePath(path) != Status::kOk) {
      problem = "path not allowed in a patch: " + path;
      return Status::kBadPath;
    }
    if (!folded.insert(FoldCase(path)).second) {
      problem = "names differ only in case: " + path;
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

// The replacement entry for a file: whole content, compressed.
Result<PendingEntry> WholeContent(Operation op, const TreeFile* oldFile, const TreeFile& newFile,
                                  const BuildOptions& options) {
  PendingEntry pending;
  ManifestEntry& entry = pending.entry;
  entry.op = op;
  entry.path = newFile.path;
  if (oldFile) {
    entry.oldSize = oldFile->content.size();
    entry.oldSha256 = Sha256::Of(oldFile->content);
  }
  entry.newSize = newFile.content.size();
  entry.newSha256 = Sha256::Of(newFile.content);
  pending.payloads.resize(1);
  Result<PayloadRef> payload = MakePayload(PayloadRole::kContent, newFile.content,
                                           kContentWindowLog, options, pending.payloads[0]);
  if (!payload.ok()) return payload.status();
  entry.payloads.push_back(*payload);
  return pending;
}

Result<PendingEntry> DeltaContent(const TreeFile& oldFile, const TreeFile& newFile,
                                  const BuildOptions& options) {
  Result<DeltaStreams> streams =
      BuildDelta(oldFile.content, newFile.content, DeltaOptions{options.threads});
  if (!streams.ok()) return streams.status();
  PendingEntry pending;
  ManifestEntry& entry = pending.entry;
  entry.op = Operation::kPatchFile;
  entry.transform = streams->transform == kTransformX86 ? Transform::kX86Branch : Transform::kNone;
  entry.path = newFile.path;
  entry.oldSize = oldFile.content.size();
  entry.oldSha256 = Sha256::Of(oldFile.content);
  entry.newSize = newFile.content.size();
  entry.newSha256 = Sha256::Of(newFile.content);
  pending.payloads.resize(3);
  const std::pair<PayloadRole, const Bytes*> parts[3] = {{PayloadRole::kControl, &streams->control},
                                                         {PayloadRole::kDiff, &streams->diff},
                                                         {PayloadRole::kExtra, &streams->extra}};
  const int windowLogs[3] = {kControlWindowLog, kDiffWindowLog, kContentWindowLog};
  for (int i = 0; i < 3; ++i) {
    Result<PayloadRef> payload =
        MakePayload(parts[i].first, *parts[i].second, windowLogs[i], options, pending.payloads[i]);
    if (!payload.ok()) return payload.status();
    entry.payloads.push_back(*payload);
  }
  return pending;
}

uint64_t StoredSize(const PendingEntry& pending) {
  uint64_t size = 0;
  for (const Bytes& bytes : pending.payloads) size += bytes.size();
  return size;
}

}  // namespace

Status BuildPatch(const TreeSnapshot& oldTree, const TreeSnapshot& newTree,
                  const BuildOptions& options, WriteFile& out, BuildSummary& summary,
                  std::string& problem, const BuildProgress& progress) {
  summary = BuildSummary();
  if (Status s = CheckPaths(oldTree, problem); s != Status::kOk) return s;
  if (Status s = CheckPaths(newTree, problem); s != Status::kOk) return s;

  std::map<std::string, const TreeFile*> oldFiles, newFiles;
  std::map<std::string, std::string> oldByFolded, newByFolded;  // folded -> actual name
  for (const TreeFile& file : oldTree.files) oldFiles[file.path] = &file;
  for (const TreeFile& file : newTree.files) newFiles[file.path] = &file;
  const std::set<std::string> oldDirectories(oldTree.directories.begin(),
                                             oldTree.directories.end());
  const std::set<std::string> newDirectories(newTree.directories.begin(),
                                             newTree.directories.end());
  for (const auto& [path, file] : oldFiles) oldByFolded[FoldCase(path)] = path;
  for (const std::string& path : oldDirectories) oldByFolded[FoldCase(path)] = path;
  for (const auto& [path, file] : newFiles) newByFolded[FoldCase(path)] = path;
  for (const std::string& path : newDirectories) newByFolded[FoldCase(path)] = path;
  for (const auto& [folded, path] : newByFolded) {
    auto old = oldByFolded.find(folded);
    if (old == oldByFolded.end()) continue;
    if (old->second != path) {
      problem = "a name changes only in case: " + old->second + " -> " + path;
      return Status::kUnsupported;
    }
    if (oldFiles.count(path) != newFiles.count(path)) {
      problem = "a file becomes a directory or a directory a file: " + path;
      return Status::kUnsupported;
    }
  }

  uint64_t totalBytes = 0, doneBytes = 0;
  for (const TreeFile& file : newTree.files) totalBytes += file.content.size();
  for (const TreeFile& file : oldTree.files) summary.oldBytes += file.content.size();
  summary.newBytes = totalBytes;

  std::vector<PendingEntry> entries;
  for (const std::string& path : newDirectories) {  // sorted: parents before children
    if (oldDirectories.count(path)) continue;
    PendingEntry pending;
    pending.entry.op = Operation::kCreateDirectory;
    pending.entry.path = path;
    entries.push_back(std::move(pending));
    ++summary.directoriesCreated;
  }
  for (const auto& [path, newFile] : newFiles) {
    if (progress) progress(path, doneBytes, totalBytes);
    auto oldIt = oldFiles.find(path);
    if (oldIt == oldFiles.end()) {
      Result<PendingEntry> pending = WholeContent(Operation::kAddFile, nullptr, *newFile, options);
      if (!pending.ok()) return pending.status();
      entries.push_back(std::move(*pending));
      ++summary.added;
    } else {
      const TreeFile& oldFile = *oldIt->second;
      if (oldFile.content.size() == newFile->content.size() &&
          (oldFile.content.empty() || std::memcmp(oldFile.content.data(), newFile->content.data(),
                                                  oldFile.content.size()) == 0)) {
        ++summary.unchanged;
      } else {
        // The smaller of a delta and the whole new content. Compressing the whole file at
        // the full level is slow, so it is skipped when a fast compression of it is already
        // more than twice the size of the delta (the full level never gains that much).
        std::optional<PendingEntry> best;
        if (!oldFile.content.empty() && !newFile->content.empty()) {
          Result<PendingEntry> delta = DeltaContent(oldFile, *newFile, options);
          if (!delta.ok()) return delta.status();
          Result<Bytes> quick =
              CompressZstd(newFile->content, {1, kContentWindowLog, options.threads});
          if (!quick.ok()) return quick.status();
          best = std::move(*delta);
          if (quick->size() > 2 * StoredSize(*best)) {
            best->entry.op = Operation::kPatchFile;  // decided: the delta
          } else {
            Result<PendingEntry> whole =
                WholeContent(Operation::kReplaceFile, &oldFile, *newFile, options);
            if (!whole.ok()) return whole.status();
            if (StoredSize(*whole) <= StoredSize(*best)) best = std::move(*whole);
          }
        } else {
          Result<PendingEntry> whole =
              WholeContent(Operation::kReplaceFile, &oldFile, *newFile, options);
          if (!whole.ok()) return whole.status();
          best = std::move(*whole);
        }
        if (best->entry.op == Operation::kPatchFile) {
          ++summary.patched;
        } else {
          ++summary.replaced;
        }
        entries.push_back(std::move(*best));
      }
    }
    doneBytes += newFile->content.size();
  }
  for (const auto& [path, oldFile] : oldFiles) {
    if (newFiles.count(path)) continue;
    PendingEntry pending;
    pending.entry.op = Operation::kDeleteFile;
    pending.entry.path = path;
    pending.entry.oldSize = oldFile->content.size();
    pending.entry.oldSha256 = Sha256::Of(oldFile->content);
    entries.push_back(std::move(pending));
    ++summary.deleted;
  }
  for (auto it = oldDirectories.rbegin(); it != oldDirectories.rend(); ++it) {
    if (newDirectories.count(*it)) continue;  // children come before their parents here
    PendingEntry pending;
    pending.entry.op = Operation::kRemoveDirectory;
    pending.entry.path = *it;
    entries.push_back(std::move(pending));
    ++summary.directoriesRemoved;
  }
  if (progress) progress("", totalBytes, totalBytes);

  Manifest manifest;
  std::vector<std::vector<ByteView>> payloadViews;
  for (PendingEntry& pending : entries) {
    manifest.entries.push_back(pending.entry);
    std::vector<ByteView> views;
    for (const Bytes& bytes : pending.payloads) views.emplace_back(bytes);
    payloadViews.push_back(std::move(views));
  }
  if (manifest.entries.size() > kMaxEntryCount) {
    problem = "too many entries for one patch";
    return Status::kUnsupported;
  }
  PatchHeader header;
  if (Status s = WritePatch(std::move(manifest), payloadViews, out, &header); s != Status::kOk) {
    return s;
  }
  summary.patchBytes = header.totalSize;
  return Status::kOk;
}

}  // namespace tilv2
