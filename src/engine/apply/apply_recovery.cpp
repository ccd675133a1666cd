// Recovery of an interrupted run from its journal: after the commit mark the run is
// finished, before it the run is undone; each file is decided by its actual hash against the
// journal's old and new hashes, never by which files exist.
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "engine/apply/install_dir.h"
#include "engine/apply/patch_apply.h"
#include "engine/common/relative_path.h"
#include "engine/common/sha256.h"
#include "engine/format/journal.h"

namespace tilv2 {
namespace {

// The SHA-256 of a whole file, read through `buffer`.
Result<Sha256Digest> Sha256OfFile(FileSystem& fs, std::string_view path, Bytes& buffer) {
  Result<std::unique_ptr<ReadFile>> file = fs.OpenRead(path);
  if (!file.ok()) return file.status();
  Sha256 hash;
  const uint64_t size = (*file)->Size();
  for (uint64_t done = 0; done < size;) {
    const size_t take = size_t(std::min<uint64_t>(buffer.size(), size - done));
    std::span<uint8_t> chunk(buffer.data(), take);
    if (Status s = (*file)->ReadAt(done, chunk); s != Status::kOk) return s;
    hash.Update(chunk);
    done += take;
  }
  return hash.Finish();
}

// Classify for a step that knows its contents by SHA-256: the same decision, by that hash (a
// short old hash by its first bytes).
Result<Content> ClassifyBySha256(FileSystem& fs, std::string_view path, const JournalStep& step,
                                 bool old, bool fresh, Bytes& buffer) {
  Result<EntryInfo> info = fs.Stat(path);
  if (!info.ok()) return info.status();
  if (info->kind == EntryKind::kNone) return Content::kAbsent;
  if (info->kind != EntryKind::kFile) return Content::kNotAFile;
  const bool mayBeOld = old && info->size == step.oldSize;
  const bool mayBeNew = fresh && info->size == step.newSize;
  if (!mayBeOld && !mayBeNew) return Content::kOther;
  Result<Sha256Digest> hash = Sha256OfFile(fs, path, buffer);
  if (!hash.ok()) return hash.status();
  if (mayBeNew && *hash == step.newSha256) return Content::kNew;
  const size_t compared = step.oldHashShort ? kShortHashBytes : hash->size();
  if (mayBeOld && std::equal(hash->begin(), hash->begin() + compared, step.oldSha256.begin())) {
    return Content::kOld;
  }
  return Content::kOther;
}

class Recovery {
 public:
  Recovery(FileSystem& fs, ApplyReport& report) : fs_(fs), report_(report), buffer_(kHashChunk) {}

  // The steps are read from the journal one at a time: in order after the commit mark, in
  // reverse before it.
  Status Run(JournalReader& journal) {
    const size_t count = journal.StepCount();
    for (size_t i = 0; i < count; ++i) {
      Result<JournalStep> step = journal.Step(journal.Committed() ? i : count - 1 - i);
      if (!step.ok()) return step.status();
      journal.Committed() ? Forward(*step) : Backward(*step);
    }
    return ok_ ? Status::kOk : Status::kRecoveryFailed;
  }

 private:
  Content Of(std::string_view path, const JournalStep& step, bool old, bool fresh) {
    const ContentId oldContent{step.oldSize, step.oldHash, step.oldHashShort};
    const ContentId newContent{step.newSize, step.newHash};
    Result<Content> content = step.sha256Hashes
                                  ? ClassifyBySha256(fs_, path, step, old, fresh, buffer_)
                                  : Classify(fs_, path, old ? &oldContent : nullptr,
                                             fresh ? &newContent : nullptr, buffer_);
    if (!content.ok()) {
      Note("could not read " + std::string(path));
      ok_ = false;
      return Content::kOther;
    }
    return *content;
  }
  void Do(Status status, const std::string& what) {
    if (status != Status::kOk) {
      ok_ = false;
      Note("could not " + what);
    }
  }
  void Note(std::string text) { report_.notes.push_back("recovery: " + std::move(text)); }
  void Remove(const std::string& path) { Do(RemoveIfPresent(fs_, path), "remove " + path); }

  // Before the commit mark: put every old file back; remove what the run added.
  void Backward(const JournalStep& step) {
    const std::string& path = step.path;
    const std::string backup = BackupPathFor(path), staged = StagedPathFor(path);
    switch (step.kind) {
      case StepKind::kModify:
      case StepKind::kDelete: {
        const bool fresh = step.kind == StepKind::kModify;
        const Content target = Of(path, step, true, fresh);
        if (target == Content::kOld) {
          Remove(backup);  // e.g. the disc restore wrote the old file back already
        } else if (Of(backup, step, true, false) == Content::kOld) {
          Do(fs_.Rename(backup, path), "restore " + path);
        } else if (target == Content::kNew) {
          Note("kept the new content of " + path + " (its old content is gone)");
          Remove(backup);
        } else {
          Note("neither the old nor the new content of " + path + " is there");
        }
        if (fresh) Remove(staged);
        break;
      }
      case StepKind::kAdd:
        if (Of(path, step, false, true) == Content::kNew) Remove(path);
        Remove(staged);
        break;
      case StepKind::kCreateDirectory: {
        Result<EntryInfo> info = fs_.Stat(path);
        if (info.ok() && info->kind == EntryKind::kDirectory) fs_.RemoveEmptyDirectory(path);
        break;
      }
      case StepKind::kRemoveDirectory:
        break;  // only ever removed after the commit mark
    }
  }

  // After the commit mark: every new file is in place unless something wrote over it since
  // (a disc restore); keep whatever is complete and tidy up. The run that follows patches
  // again any file that holds old content.
  void Forward(const JournalStep& step) {
    const std::string& path = step.path;
    const std::string backup = BackupPathFor(path), staged = StagedPathFor(path);
    switch (step.kind) {
      case StepKind::kModify:
      case StepKind::kAdd: {
        const bool hasOld = step.kind == StepKind::kModify;
        Content target = Of(path, step, hasOld, true);
        if (target == Content::kAbsent) {
          if (Of(staged, step, false, true) == Content::kNew) {
            Do(fs_.Rename(staged, path), "move staged " + path);
          } else if (hasOld && Of(backup, step, true, false) == Content::kOld) {
            Do(fs_.Rename(backup, path), "restore " + path);
          }
          target = Of(path, step, hasOld, true);
        }
        if (target == Content::kNew || target == Content::kOld) {
          Remove(staged);
          Remove(backup);
        } else {
          Note("unexpected content in " + path);
        }
        break;
      }
      case StepKind::kDelete:
        Remove(backup);
        break;
      case StepKind::kCreateDirectory:
        break;
      case StepKind::kRemoveDirectory: {
        Result<EntryInfo> info = fs_.Stat(path);
        if (info.ok() && info->kind == EntryKind::kDirectory) fs_.RemoveEmptyDirectory(path);
        break;
      }
    }
  }

  FileSystem& fs_;
  ApplyReport& report_;
  Bytes buffer_;
  bool ok_ = true;
};

// The link check for every path of the journal, then the steps.
Status RecoverFrom(FileSystem& install, JournalReader& journal, ApplyReport& report) {
  // The rule for links holds for the journal's paths as for the patch's.
  std::set<std::string> plainDirectories;
  for (size_t i = 0; i < journal.StepCount(); ++i) {
    Result<JournalStep> step = journal.Step(i);
    if (!step.ok()) return step.status();
    std::string link;
    const Status checked = FindLinkOnPath(install, step->path, plainDirectories, link);
    if (checked == Status::kBadPath) {
      report.failedPath = link;
      report.notes.push_back("recovery: a link or special file is in the way: " + link);
      return Status::kRecoveryFailed;
    }
    if (checked != Status::kOk) return checked;
  }
  report.recoveredForward = journal.Committed();
  Recovery recovery(install, report);
  return recovery.Run(journal);
}

}  // namespace

Status RecoverInterruptedRun(FileSystem& install, ApplyReport& report) {
  Result<EntryInfo> info = install.Stat(kJournalName);
  if (!info.ok()) return info.status();
  if (info->kind == EntryKind::kNone) return Status::kOk;
  Status status = Status::kOk;
  {
    Result<std::unique_ptr<ReadFile>> file = install.OpenRead(kJournalName);
    if (!file.ok()) return file.status();
    report.recovered = true;
    JournalReader journal(**file);
    status = journal.Open();
    if (status == Status::kBadPatch) {
      // The plan is written through before the first change: a torn plan means the run that
      // wrote it changed nothing.
      report.notes.push_back("recovery: the journal's plan is incomplete; nothing was changed");
    } else if (status == Status::kIoError) {
      return status;
    } else if (status != Status::kOk) {
      // A damaged plan cannot tell what the interrupted run changed: touch nothing, keep the
      // journal, and let the player restore the installation (the disc, or a reinstall).
      report.notes.push_back(
          "recovery: the journal of an interrupted run is damaged; the files are left as they "
          "are and may be a mix of two builds");
      return Status::kRecoveryFailed;
    } else {
      status = RecoverFrom(install, journal, report);
      if (status != Status::kOk) return status;
    }
  }
  // The journal is closed: it can go.
  return install.RemoveFile(kJournalName);
}

}  // namespace tilv2
