// The apply core: one ApplyRun per call walks the phases of patch_apply.h.
#include "patch_apply.h"

#include <algorithm>
#include <memory>
#include <set>

#include "delta_apply.h"
#include "payload_reader.h"
#include "relative_path.h"

namespace tilv2 {
namespace {

// Brings an install tree from old to new content, undoes a run that fails before its commit mark,
// and repairs one that was cut short. Apply locks the tree, recovers any journal, verifies the
// payloads and plans steps; it then writes the journal, makes directories, stages new files,
// renames them into place and appends the mark. The phases share the planned steps, whose flags
// tell RollBack what to undo. Recovery has only the journal and judges files by hash. Check ends
// after planning and the space check, and CheckReconstruction decodes without writing.
constexpr size_t kHashChunk = 256 * 1024;
constexpr uint64_t kCommitStepUnits = 64 * 1024;  // progress weight of one rename step
constexpr uint64_t kSpaceMargin = 1u << 20;       // the journal and directory entries

// ---------------------------------------------------------------------------------------
// Small helpers shared by the phases and by recovery.

class HashingSink final : public ByteSink {
 public:
  // The file is not owned and may be null; then the data is only hashed, as CheckReconstruction
  // needs.
  explicit HashingSink(WriteFile* file) : file_(file) {}
  Status Write(std::span<const uint8_t> data) override {
    hash_.Update(data);
    return file_ ? file_->Write(data) : Status::kOk;
  }
  Sha256Digest Finish() { return hash_.Finish(); }

 private:
  WriteFile* file_;
  Sha256 hash_;
};

// Reads the file in pieces no larger than the buffer, which must not be empty or the loop would
// make no headway. A callback that returns false ends the hashing with kStopped.
Result<Sha256Digest> HashFile(FileSystem& fs, std::string_view path, Bytes& buffer,
                              const std::function<bool(uint64_t)>& onBytes) {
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
    if (onBytes && !onBytes(take)) return Status::kStopped;
  }
  return hash.Finish();
}

// What a file holds compared with a step's old and new content.
enum class Content { kAbsent, kOld, kNew, kOther, kNotAFile };

// A null hash pointer rules that side out, so an added file can never be found old nor a deleted
// one new.
Result<Content> Classify(FileSystem& fs, std::string_view path, uint64_t oldSize,
                         const Sha256Digest* oldHash, uint64_t newSize, const Sha256Digest* newHash,
                         Bytes& buffer, const std::function<bool(uint64_t)>& onBytes = {}) {
  Result<EntryInfo> info = fs.Stat(path);
  if (!info.ok()) return info.status();
  if (info->kind == EntryKind::kNone) return Content::kAbsent;
  if (info->kind != EntryKind::kFile) return Content::kNotAFile;
  const bool mayBeOld = oldHash && info->size == oldSize;
  const bool mayBeNew = newHash && info->size == newSize;
  // A size that fits neither side settles the answer without reading the file.
  if (!mayBeOld && !mayBeNew) return Content::kOther;
  Result<Sha256Digest> hash = HashFile(fs, path, buffer, onBytes);
  if (!hash.ok()) return hash.status();
  // New is tested first: where old and new content are the same, the file counts as done and needs
  // no step.
  if (mayBeNew && *hash == *newHash) return Content::kNew;
  if (mayBeOld && *hash == *oldHash) return Content::kOld;
  return Content::kOther;
}

// A missing file counts as success, so cleanup can be repeated after an interruption.
Status RemoveIfPresent(FileSystem& fs, std::string_view path) {
  Result<EntryInfo> info = fs.Stat(path);
  if (!info.ok()) return info.status();
  if (info->kind == EntryKind::kNone) return Status::kOk;
  return fs.RemoveFile(path);
}

// Decodes one entry's new content into `sink`.
Status Reconstruct(ReadFile& patchData, FileSystem& source, const ManifestEntry& entry,
                   ByteSink& sink, const ByteProgress& onBytes) {
  // A patched file is built from the old file and three payloads in the fixed order control, diff,
  // extra; the other operations with content use a single payload.
  if (entry.op == Operation::kPatchFile) {
    Result<std::unique_ptr<ReadFile>> old = source.OpenRead(entry.path);
    if (!old.ok()) return old.status();
    // The delta refers to positions in the old file, so a file of another size is refused before
    // any decoding.
    if ((*old)->Size() != entry.oldSize) return Status::kOldContentMismatch;
    PayloadReader control(patchData, entry.payloads[0]);
    PayloadReader diff(patchData, entry.payloads[1]);
    PayloadReader extra(patchData, entry.payloads[2]);
    return ApplyDelta(**old, control, diff, extra, entry.newSize, sink, onBytes);
  }
  PayloadReader content(patchData, entry.payloads[0]);
  return CopyContent(content, entry.newSize, sink, onBytes);
}

// Patched and replaced files become the same kind of step, because both swap a staged file for an
// existing one; only the decoding differs.
StepKind StepKindFor(Operation op) {
  switch (op) {
    case Operation::kAddFile:
      return StepKind::kAdd;
    case Operation::kPatchFile:
    case Operation::kReplaceFile:
      return StepKind::kModify;
    case Operation::kDeleteFile:
      return StepKind::kDelete;
    case Operation::kCreateDirectory:
      return StepKind::kCreateDirectory;
    case Operation::kRemoveDirectory:
      return StepKind::kRemoveDirectory;
  }
  return StepKind::kModify;
}

// Whole-run progress that never goes backwards and is sent only when it changes.
class ProgressMeter {
 public:
  explicit ProgressMeter(ApplyObserver& observer) : observer_(observer) {}
  // The whole total should be added before the first Advance: a later addition lowers the true
  // fraction, and the bar then stands still until it catches up.
  void AddTotal(uint64_t units) { total_ += units; }
  // False means that the observer wants the run to stop. The clamp keeps surplus units from
  // carrying the count past the total.
  bool Advance(uint64_t units) {
    done_ = std::min(total_, done_ + units);
    return Send(false);
  }
  // Sends even an unchanged fraction, so the observer can stop the run at the start of each file.
  bool Resend() { return Send(true); }
  bool Finish() {
    done_ = total_;
    return Send(false);
  }

 private:
  bool Send(bool always) {
    uint32_t fraction = kProgressScale;
    if (done_ < total_) {
      fraction = uint32_t(double(done_) / double(total_) * kProgressScale);
      // Full scale is kept for a finished total, whatever the rounding of the division gives. With
      // 50 of 200 units done, a quarter of kProgressScale is sent.
      fraction = std::min<uint32_t>(fraction, kProgressScale - 1);
    }
    fraction = std::max(fraction, sent_);
    // The first call always sends, even a fraction of 0, which would otherwise look unchanged from
    // the initial sent_.
    if (!always && fraction == sent_ && anySent_) return true;
    sent_ = fraction;
    anySent_ = true;
    return observer_.OnProgress(fraction);
  }

  ApplyObserver& observer_;
  uint64_t total_ = 0, done_ = 0;
  uint32_t sent_ = 0;
  bool anySent_ = false;
};

// One planned change of the tree, with how far it got (for the rollback).
struct PlannedStep {
  StepKind kind;
  // Points into the manifest held by the run's index_, which must not be replaced or resized once
  // steps are planned.
  const ManifestEntry* entry;
  bool staged = false;    // "<target>.~tlnew" was created
  bool backedUp = false;  // target -> backup done
  bool inPlace = false;   // staged -> target done
  bool dirMade = false;   // the directory was created
};

// ---------------------------------------------------------------------------------------

// Adds a planned step to the report's counts of what the run changes.
void CountStep(const PlannedStep& step, ApplyReport& report) {
  switch (step.kind) {
    case StepKind::kModify:
      // Both operations share kModify, so the manifest entry decides which counter goes up.
      ++(step.entry->op == Operation::kPatchFile ? report.patched : report.replaced);
      break;
    case StepKind::kAdd:
      ++report.added;
      break;
    case StepKind::kDelete:
      ++report.deleted;
      break;
    case StepKind::kCreateDirectory:
      ++report.directoriesCreated;
      break;
    case StepKind::kRemoveDirectory:
      // Removals are counted in FinishCommit, where it is known whether the directory was empty.
      break;
  }
}

// One object serves one Apply or Check call: the steps, flags and progress build up and are never
// reset.
class ApplyRun {
 public:
  ApplyRun(ReadFile& patchData, FileSystem& fs, ApplyObserver& observer, ApplyReport& report,
           const ApplyOptions& options)
      : patchData_(patchData),
        fs_(fs),
        options_(options),
        observer_(observer),
        report_(report),
        progress_(observer),
        buffer_(kHashChunk) {}

  Status Apply();
  Status Check();

 private:
  Status Fail(Status status, std::string_view path = {});
  Status ReadAndVerifyContainer();
  Status PlanEntries();
  Status CheckFreeSpace();
  Status WriteJournal();
  Status MakeDirectories();
  Status StageFiles();
  Status CommitFiles();
  Status FinishCommit();
  // Undoes what this run did, from what it knows it did; kRollbackFailed keeps the journal.
  Status RollBack();

  ReadFile& patchData_;
  FileSystem& fs_;
  const ApplyOptions& options_;
  ApplyObserver& observer_;
  ApplyReport& report_;
  ProgressMeter progress_;
  Bytes buffer_;
  PatchIndex index_;
  std::vector<PlannedStep> steps_;  // directories to make, then files in commit order
  std::vector<const ManifestEntry*> removeDirectories_;
  // Stays open from the plan to the commit mark, so that the mark lands directly behind the plan.
  std::unique_ptr<WriteFile> journalFile_;
  bool journalWritten_ = false;
  // Limits OnFatal to one call per run, although an error may pass through Fail both where it
  // arises and again in Apply or Check.
  bool fatalSent_ = false;
};

// Records the first failing path and tells the observer once, then hands the status back so
// callers can return it directly. A stop is the observer's own wish and is not reported as fatal.
Status ApplyRun::Fail(Status status, std::string_view path) {
  if (!path.empty() && report_.failedPath.empty()) report_.failedPath = std::string(path);
  if (status != Status::kStopped && !fatalSent_) {
    fatalSent_ = true;
    std::string text(StatusDescription(status));
    if (!path.empty()) text += ": " + std::string(path);
    observer_.OnFatal(status, text);
  }
  return status;
}

Status ApplyRun::ReadAndVerifyContainer() {
  Result<PatchIndex> index = ReadPatchIndex(patchData_);
  if (!index.ok()) return index.status();
  // Must come before planning, since the steps keep pointers to these entries.
  index_ = std::move(*index);
  // Progress units: payload bytes to hash, old files to hash, new bytes to stage, renames.
  uint64_t payloadBytes = 0;
  // A single patched file with 100 old bytes, 120 new bytes and 40 payload bytes adds 100 + 120 +
  // 65536 + 40 = 65796 units.
  for (const ManifestEntry& entry : index_.manifest.entries) {
    for (const PayloadRef& payload : entry.payloads) payloadBytes += payload.storedSize;
    progress_.AddTotal(entry.oldSize + entry.newSize);
    if (entry.op != Operation::kCreateDirectory && entry.op != Operation::kRemoveDirectory) {
      progress_.AddTotal(kCommitStepUnits);
    }
  }
  progress_.AddTotal(payloadBytes);
  return VerifyPayloads(patchData_, index_.manifest,
                        [this](uint64_t bytes) { return progress_.Advance(bytes); });
}

// Decides what each entry needs by comparing the tree with the manifest, and changes nothing on
// disk. Entries already in their final state get no step; any unexpected content ends the run
// here.
Status ApplyRun::PlanEntries() {
  std::set<std::string> plannedDirectories;  // folded paths of directories this run makes
  std::vector<PlannedStep> files;
  auto parentReady = [&](std::string_view path) -> Status {
    const std::string_view parent = ParentPath(path);
    // A parent counts when it is the root, is planned by this run or already exists. Planned
    // parents are known only if the manifest lists them before their children.
    if (parent.empty() || plannedDirectories.count(FoldCase(parent))) return Status::kOk;
    Result<EntryInfo> info = fs_.Stat(parent);
    if (!info.ok()) return info.status();
    return info->kind == EntryKind::kDirectory ? Status::kOk : Status::kNotFound;
  };
  for (const ManifestEntry& entry : index_.manifest.entries) {
    const std::string& path = entry.path;
    switch (entry.op) {
      case Operation::kCreateDirectory: {
        Result<EntryInfo> info = fs_.Stat(path);
        if (!info.ok()) return Fail(info.status(), path);
        // An existing directory gets no step, so a rollback will not try to remove it.
        if (info->kind == EntryKind::kDirectory) break;
        if (info->kind != EntryKind::kNone) return Fail(Status::kUnexpectedFile, path);
        if (Status s = parentReady(path); s != Status::kOk) return Fail(s, path);
        plannedDirectories.insert(FoldCase(path));
        steps_.push_back({StepKind::kCreateDirectory, &entry});
        break;
      }
      case Operation::kRemoveDirectory:
        removeDirectories_.push_back(&entry);
        break;
      case Operation::kAddFile:
      case Operation::kPatchFile:
      case Operation::kReplaceFile:
      case Operation::kDeleteFile: {
        const bool add = entry.op == Operation::kAddFile;
        const bool remove = entry.op == Operation::kDeleteFile;
        // The entry's share of the verify progress is its old size, whatever gets hashed.
        uint64_t budget = entry.oldSize;
        // Caps the reported bytes at the old size. With an old size of 100 and a file of 120 bytes
        // that is hashed because it may be new, only 100 units are counted.
        auto onHashed = [&](uint64_t bytes) {
          const uint64_t share = std::min(bytes, budget);
          budget -= share;
          return progress_.Advance(share);
        };
        Result<Content> content =
            Classify(fs_, path, entry.oldSize, add ? nullptr : &entry.oldSha256, entry.newSize,
                     remove ? nullptr : &entry.newSha256, buffer_, onHashed);
        if (!content.ok()) return Fail(content.status(), path);
        // Counts whatever hashing did not use, for example the full old size when the file was
        // absent or its size alone settled the matter.
        if (!progress_.Advance(budget)) return Status::kStopped;
        bool skip = false;
        switch (*content) {
          // Applying the same patch again ends up here for its files, and no step is planned for
          // them.
          case Content::kNew:
            skip = true;
            ++report_.alreadyNew;
            break;
          // An absent file is what an add expects and what a delete wanted to reach, but a modify
          // has nothing to work from.
          case Content::kAbsent:
            if (remove) {
              skip = true;
            } else if (!add) {
              return Fail(Status::kNotFound, path);
            }
            break;
          case Content::kOld:
            break;
          case Content::kOther:
          case Content::kNotAFile:
            return Fail(add ? Status::kUnexpectedFile : Status::kOldContentMismatch, path);
        }
        if (skip) {
          // A skipped entry still spends its staging and rename share, or the total could not be
          // reached by the steps alone.
          if (!progress_.Advance(entry.newSize + kCommitStepUnits)) return Status::kStopped;
          break;
        }
        if (!remove) {
          if (Status s = parentReady(path); s != Status::kOk) return Fail(s, path);
        }
        files.push_back({StepKindFor(entry.op), &entry});
        break;
      }
    }
  }
  // The files the caller names go last, in the caller's order.
  auto commitRank = [this](const PlannedStep& step) {
    const std::vector<std::string>& last = options_.commitLast;
    for (size_t rank = 0; rank < last.size(); ++rank) {
      // The shift by one leaves rank 0 for files that are not named. With two names in commitLast,
      // the first gets rank 1 and the second 2, so both follow all others.
      if (PathsEqualIgnoringCase(step.entry->path, last[rank])) return rank + 1;
    }
    return size_t{0};
  };
  // The sort has to be stable to keep the manifest's order among files of equal rank.
  std::stable_sort(files.begin(), files.end(), [&](const PlannedStep& a, const PlannedStep& b) {
    return commitRank(a) < commitRank(b);
  });
  steps_.insert(steps_.end(), files.begin(), files.end());
  return Status::kOk;
}

// Every staged file exists beside its old one until the renames, so the new sizes add up in full
// and old sizes are not deducted. New files of 3 MiB and 5 MiB need 9 MiB with the margin.
Status ApplyRun::CheckFreeSpace() {
  uint64_t needed = kSpaceMargin;
  for (const PlannedStep& step : steps_) {
    if (step.kind == StepKind::kAdd || step.kind == StepKind::kModify) {
      needed += step.entry->newSize;
    }
  }
  Result<uint64_t> free = fs_.FreeSpace();
  if (!free.ok()) return Fail(free.status());
  if (*free < needed) {
    report_.notes.push_back("needs " + std::to_string(needed) + " bytes free, has " +
                            std::to_string(*free));
    return Fail(Status::kNoSpace);
  }
  return Status::kOk;
}

Status ApplyRun::WriteJournal() {
  Journal journal;
  journal.patchId = index_.header.manifestSha256;
  for (const PlannedStep& step : steps_) {
    const ManifestEntry& entry = *step.entry;
    journal.steps.push_back(
        {step.kind, entry.path, entry.oldSize, entry.oldSha256, entry.newSize, entry.newSha256});
  }
  // Removals come last in the journal, so that a forward recovery has dealt with the files before
  // it tries the directories.
  for (const ManifestEntry* entry : removeDirectories_) {
    journal.steps.push_back({StepKind::kRemoveDirectory, entry->path});
  }
  Result<std::unique_ptr<WriteFile>> file = fs_.Create(kJournalName);
  if (!file.ok()) return file.status();
  journalFile_ = std::move(*file);
  journalWritten_ = true;  // from here on, a rollback also removes the journal
  if (Status s = journalFile_->Write(WriteJournalPlan(journal)); s != Status::kOk) return s;
  // The plan has to be on disk before anything else changes, as recovery knows only what the
  // journal says.
  return journalFile_->Flush();
}

Status ApplyRun::MakeDirectories() {
  for (PlannedStep& step : steps_) {
    if (step.kind != StepKind::kCreateDirectory) continue;
    // Follows the manifest's order, in which planning has made sure that a parent comes before its
    // children.
    if (Status s = fs_.MakeDirectory(step.entry->path); s != Status::kOk) {
      report_.failedPath = step.entry->path;
      return s;
    }
    step.dirMade = true;
  }
  return Status::kOk;
}

// Writes and verifies every new file under its staged name while all the old files stay untouched,
// so a decoding error or a full disk shows up before the first rename.
Status ApplyRun::StageFiles() {
  for (PlannedStep& step : steps_) {
    if (step.kind != StepKind::kAdd && step.kind != StepKind::kModify) continue;
    const ManifestEntry& entry = *step.entry;
    if (!observer_.OnFileStart(entry.path) || !progress_.Resend()) return Status::kStopped;
    const std::string staged = StagedPathFor(entry.path);
    Result<std::unique_ptr<WriteFile>> file = fs_.Create(staged);
    if (!file.ok()) {
      report_.failedPath = entry.path;
      return file.status();
    }
    // Set before any content is written, so that a half-written file is also removed by RollBack.
    step.staged = true;
    HashingSink sink(file->get());
    Status status = Reconstruct(patchData_, fs_, entry, sink,
                                [this](uint64_t bytes) { return progress_.Advance(bytes); });
    if (status == Status::kOk && sink.Finish() != entry.newSha256) {
      status = Status::kNewContentMismatch;
    }
    // The content must be on disk before the renames and the commit mark, or a crash could leave a
    // committed name with missing data.
    if (status == Status::kOk) status = (*file)->Flush();
    // Closes after a failure too, because the file is renamed or removed next. An earlier error
    // takes precedence over the one from closing.
    const Status closed = (*file)->Close();
    if (status == Status::kOk) status = closed;
    if (status != Status::kOk) {
      report_.failedPath = entry.path;
      return status;
    }
  }
  return Status::kOk;
}

// Moves each old file to its backup name and then the staged file to the target. Each flag is set
// right after its rename, so a failure between the two leaves a step that RollBack can undo
// exactly.
Status ApplyRun::CommitFiles() {
  for (PlannedStep& step : steps_) {
    if (step.kind == StepKind::kCreateDirectory) continue;
    const std::string& path = step.entry->path;
    if (step.kind == StepKind::kModify || step.kind == StepKind::kDelete) {
      if (Status s = fs_.Rename(path, BackupPathFor(path)); s != Status::kOk) {
        report_.failedPath = path;
        return s;
      }
      step.backedUp = true;
    }
    if (step.kind == StepKind::kModify || step.kind == StepKind::kAdd) {
      if (Status s = fs_.Rename(StagedPathFor(path), path); s != Status::kOk) {
        report_.failedPath = path;
        return s;
      }
      step.inPlace = true;
    }
    // Stopping is still possible between steps; the caller then rolls back the renames made so
    // far.
    if (!progress_.Advance(kCommitStepUnits)) return Status::kStopped;
  }
  return Status::kOk;
}

// After the commit mark: the new tree is in place. What is left is tidying up; a failure
// here leaves the journal, and the next run's recovery finishes the tidying.
Status ApplyRun::FinishCommit() {
  bool tidy = true;
  for (const PlannedStep& step : steps_) {
    const std::string& path = step.entry->path;
    // Counting waits until the commit, so a run that was rolled back reports no changes.
    CountStep(step, report_);
    if (step.backedUp && fs_.RemoveFile(BackupPathFor(path)) != Status::kOk) {
      tidy = false;
      report_.notes.push_back("could not remove backup of " + path);
    }
  }
  for (const ManifestEntry* entry : removeDirectories_) {
    Result<EntryInfo> info = fs_.Stat(entry->path);
    if (!info.ok() || info->kind != EntryKind::kDirectory) continue;
    // Goes in manifest order: a parent listed before its child still holds that child at its turn
    // and is kept.
    if (fs_.RemoveEmptyDirectory(entry->path) == Status::kOk) {
      ++report_.directoriesRemoved;
    } else {
      ++report_.directoriesKept;  // it holds files that are not the game's: leave them
      report_.notes.push_back("kept directory that is not empty: " + entry->path);
    }
  }
  // The journal may go only when every backup is gone. While it stays, its commit mark sends the
  // next run forward to remove what is left; a kept directory does not hold it back.
  if (tidy) {
    journalFile_.reset();
    if (fs_.RemoveFile(kJournalName) != Status::kOk) {
      report_.notes.push_back("could not remove the journal; the next run removes it");
    }
  } else {
    observer_.OnWarning("some backup files could not be removed");
  }
  return Status::kOk;
}

// Tries every step even after one fails, so that as much as possible is restored; each failure
// adds a note.
Status ApplyRun::RollBack() {
  bool clean = true;
  auto attempt = [&](Status status, const std::string& what) {
    if (status != Status::kOk) {
      clean = false;
      report_.notes.push_back("rollback: could not " + what);
    }
  };
  // Reverse order empties directories before they are removed, and takes child directories before
  // their parents.
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    PlannedStep& step = *it;
    const std::string& path = step.entry->path;
    if (step.kind == StepKind::kCreateDirectory) {
      if (step.dirMade) attempt(fs_.RemoveEmptyDirectory(path), "remove directory " + path);
      continue;
    }
    if (step.backedUp) {
      // The backup is the old file: putting it back also replaces a new file in its place.
      attempt(fs_.Rename(BackupPathFor(path), path), "restore " + path);
    } else if (step.inPlace) {
      attempt(fs_.RemoveFile(path), "remove added " + path);
    }
    // Once in place, the staged name is gone because the rename moved it.
    if (step.staged && !step.inPlace) {
      attempt(RemoveIfPresent(fs_, StagedPathFor(path)), "remove staged " + path);
    }
  }
  if (journalWritten_) {
    journalFile_.reset();
    // After a failed undo the journal stays, giving the next run's recovery another chance.
    if (clean) attempt(fs_.RemoveFile(kJournalName), "remove the journal");
  }
  return clean ? Status::kOk : Status::kRollbackFailed;
}

// The order is what makes the run recoverable: lock, recovery, checks, journal, changes, mark. A
// status returned before WriteJournal needs no undoing by this run; after it, everything up to the
// mark goes through RollBack.
Status ApplyRun::Apply() {
  if (!observer_.OnStart()) return Status::kStopped;
  Result<std::unique_ptr<DirectoryLock>> lock = fs_.LockExclusive();
  if (!lock.ok()) return Fail(lock.status());
  // Has to come before planning, since recovery can move files that the plan is about to hash.
  if (Status s = RecoverInterruptedRun(fs_, report_); s != Status::kOk) return Fail(s);

  // Phase 1: verify. Nothing has changed yet, so a failure needs no rollback.
  if (Status s = ReadAndVerifyContainer(); s != Status::kOk) return Fail(s);
  if (Status s = PlanEntries(); s != Status::kOk) return Fail(s, report_.failedPath);
  if (Status s = CheckFreeSpace(); s != Status::kOk) return s;
  // Directories to remove count only while they exist. A Stat that fails counts as a change, so
  // the error is not passed off as nothing to do.
  const bool anyChange =
      !steps_.empty() || std::any_of(removeDirectories_.begin(), removeDirectories_.end(),
                                     [this](const ManifestEntry* entry) {
                                       Result<EntryInfo> info = fs_.Stat(entry->path);
                                       return !info.ok() || info->kind == EntryKind::kDirectory;
                                     });
  if (!anyChange) {
    progress_.Finish();
    return Status::kOk;
  }
  // The last point at which the observer can decline before this run writes to the tree.
  if (!observer_.OnConfirm()) return Status::kStopped;

  // Phases 2 and 3: every failure from here to the commit mark is undone.
  Status status = WriteJournal();
  if (status == Status::kOk) status = MakeDirectories();
  if (status == Status::kOk) status = StageFiles();
  if (status == Status::kOk) status = CommitFiles();
  // The final chance to stop; once the mark is written, the run only moves forward.
  if (status == Status::kOk && !progress_.Finish()) status = Status::kStopped;
  if (status == Status::kOk) {
    // This mark is the turning point: a later run that reads it whole goes forward, and without it
    // backward.
    status = journalFile_->Write(WriteJournalCommitMark(index_.header.manifestSha256));
    if (status == Status::kOk) status = journalFile_->Flush();
  }
  if (status != Status::kOk) {
    Fail(status, report_.failedPath);
    const Status undone = RollBack();
    // A failed rollback replaces the original error in the return value, because the tree is then
    // in a mixed state; the observer has already been told the first error.
    return undone == Status::kOk ? status : undone;
  }
  return FinishCommit();
}

// Runs the same verification and planning as Apply but takes no lock and recovers nothing, so the
// result describes the tree as it stands. The counters show what a run would change.
Status ApplyRun::Check() {
  if (!observer_.OnStart()) return Status::kStopped;
  Result<EntryInfo> journal = fs_.Stat(kJournalName);
  if (journal.ok() && journal->kind != EntryKind::kNone) {
    report_.notes.push_back("an interrupted run's journal is present; applying recovers it first");
  }
  if (Status s = ReadAndVerifyContainer(); s != Status::kOk) return Fail(s);
  if (Status s = PlanEntries(); s != Status::kOk) return Fail(s, report_.failedPath);
  for (const PlannedStep& step : steps_) {
    CountStep(step, report_);
  }
  return CheckFreeSpace();
}

// ---------------------------------------------------------------------------------------
// Recovery from the journal of an interrupted run.

class Recovery {
 public:
  Recovery(FileSystem& fs, ApplyReport& report) : fs_(fs), report_(report), buffer_(kHashChunk) {}

  // Visits every step even if some fail and reports the failure at the end. Undoing goes in
  // reverse, so files leave a directory before the directory itself is tried.
  Status Run(const Journal& journal) {
    if (journal.committed) {
      for (const JournalStep& step : journal.steps) Forward(step);
    } else {
      for (auto it = journal.steps.rbegin(); it != journal.steps.rend(); ++it) Backward(*it);
    }
    return ok_ ? Status::kOk : Status::kRecoveryFailed;
  }

 private:
  // The two flags choose which recorded contents are possible. A read error gives kOther, so an
  // unreadable file is never taken for proven old or new content, and it makes the recovery fail.
  Content Of(std::string_view path, const JournalStep& step, bool old, bool fresh) {
    Result<Content> content = Classify(fs_, path, step.oldSize, old ? &step.oldSha256 : nullptr,
                                       step.newSize, fresh ? &step.newSha256 : nullptr, buffer_);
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
          // The backup is dropped only once the target itself is proven to hold the old content.
          Remove(backup);  // e.g. the disc restore wrote the old file back already
        } else if (Of(backup, step, true, false) == Content::kOld) {
          Do(fs_.Rename(backup, path), "restore " + path);
        } else if (target == Content::kNew) {
          Note("kept the new content of " + path + " (its old content is gone)");
          Remove(backup);
        } else {
          Note("neither the old nor the new content of " + path + " is there");
        }
        // A delete never stages anything, so only a modify has this file to remove.
        if (fresh) Remove(staged);
        break;
      }
      case StepKind::kAdd:
        // Only content that matches the recorded new hash is removed; a different file that
        // appeared under this name stays.
        if (Of(path, step, false, true) == Content::kNew) Remove(path);
        Remove(staged);
        break;
      case StepKind::kCreateDirectory: {
        Result<EntryInfo> info = fs_.Stat(path);
        // The result is ignored on purpose: a directory that holds other files simply stays.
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
        // With the target missing, the staged new file is preferred and the backup is the
        // fallback, each only after its hash matches.
        if (target == Content::kAbsent) {
          if (Of(staged, step, false, true) == Content::kNew) {
            Do(fs_.Rename(staged, path), "move staged " + path);
          } else if (hasOld && Of(backup, step, true, false) == Content::kOld) {
            Do(fs_.Rename(backup, path), "restore " + path);
          }
          // Looks again because a rename above may have filled the target; the cleanup below
          // depends on what is there now.
          target = Of(path, step, hasOld, true);
        }
        // The spare copies go only while the target holds one complete content, old or new.
        if (target == Content::kNew || target == Content::kOld) {
          Remove(staged);
          Remove(backup);
        } else {
          Note("unexpected content in " + path);
        }
        break;
      }
      case StepKind::kDelete:
        // The delete is already committed, so only its backup is left to remove.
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

}  // namespace

// Does nothing without a journal. Otherwise it reads the whole journal, lets Recovery finish or
// undo the steps, and removes the journal last, so that an interrupted recovery can start over.
Status RecoverInterruptedRun(FileSystem& install, ApplyReport& report) {
  Result<EntryInfo> info = install.Stat(kJournalName);
  if (!info.ok()) return info.status();
  if (info->kind == EntryKind::kNone) return Status::kOk;
  Result<std::unique_ptr<ReadFile>> file = install.OpenRead(kJournalName);
  if (!file.ok()) return file.status();
  const uint64_t size = (*file)->Size();
  if (size > (65u << 20)) return Status::kRecoveryFailed;  // a plan record is at most 64 MiB
  Bytes bytes(size_t(size), 0);
  if (Status s = (*file)->ReadAt(0, bytes); s != Status::kOk) return s;
  // Closes the journal before it is removed below.
  file->reset();
  report.recovered = true;
  Result<Journal> journal = ParseJournal(bytes);
  if (!journal.ok()) {
    // The plan is written through before the first change: a torn plan means the run that
    // wrote it changed nothing.
    report.notes.push_back("recovery: the journal's plan is incomplete; nothing was changed");
    return install.RemoveFile(kJournalName);
  }
  report.recoveredForward = journal->committed;
  Recovery recovery(install, report);
  // On failure the journal is left in place for another attempt.
  if (Status s = recovery.Run(*journal); s != Status::kOk) return s;
  return install.RemoveFile(kJournalName);
}

Status ApplyPatch(ReadFile& patchData, FileSystem& install, ApplyObserver& observer,
                  ApplyReport& report, const ApplyOptions& options) {
  // Clears the results of any earlier call, as the run only adds to the report.
  report = ApplyReport();
  ApplyRun run(patchData, install, observer, report, options);
  return run.Apply();
}

Status CheckPatch(ReadFile& patchData, FileSystem& install, ApplyObserver& observer,
                  ApplyReport& report, const ApplyOptions& options) {
  report = ApplyReport();
  ApplyRun run(patchData, install, observer, report, options);
  return run.Check();
}

// Proves that the patch turns the old tree into the recorded new contents without changing that
// tree: each result is decoded into a sink that only hashes.
Status CheckReconstruction(ReadFile& patchData, FileSystem& oldTree,
                           const std::function<bool(uint64_t bytes)>& onBytes) {
  Result<PatchIndex> index = ReadPatchIndex(patchData);
  if (!index.ok()) return index.status();
  if (Status s = VerifyPayloads(patchData, index->manifest, {}); s != Status::kOk) return s;
  for (const ManifestEntry& entry : index->manifest.entries) {
    // Entries without payloads have no content to rebuild.
    if (entry.payloads.empty()) continue;
    HashingSink sink(nullptr);
    if (Status s = Reconstruct(patchData, oldTree, entry, sink, onBytes); s != Status::kOk) {
      return s;
    }
    if (sink.Finish() != entry.newSha256) return Status::kNewContentMismatch;
  }
  return Status::kOk;
}

}  // namespace tilv2
