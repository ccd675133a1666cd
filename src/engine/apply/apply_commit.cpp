// Staging, the journaled commit, tidying up after it and the rollback.
#include "engine/apply/apply_commit.h"

#include <string>

#include "engine/apply/install_dir.h"
#include "engine/common/relative_path.h"
#include "engine/common/thread_cost.h"
#include "engine/format/journal.h"
#include "engine/rebuild/background_decoder.h"

namespace tilv2 {
namespace {

// New contents from this size on are written by a thread beside their rebuild (WriteBehindSink),
// natively and where a Wine process has room for the thread (HasRoomForOutputThreads); smaller
// ones are written in less time than a thread takes to start.
constexpr uint64_t kWriteBehindFrom = 1u << 20;

// Whether a rename or mkdir took place: kNotDurable says it did, though not yet on the disk.
bool TookPlace(Status status) { return status == Status::kOk || status == Status::kNotDurable; }

}  // namespace

void SpaceWatch::Start(FileSystem& fs) {
  fs_ = &fs;
  Result<uint64_t> unit = fs.AllocationUnit();
  Result<uint64_t> free = fs.FreeSpace();
  watching_ = unit.ok() && free.ok() && *unit != 0;
  if (!watching_) return;
  reportedUnit_ = unit_ = *unit;
  free_ = *free;
}

void SpaceWatch::Took(std::string_view path, uint64_t size) {
  if (!watching_) return;
  // The file's own allocation, not the fall in free space: another program writing to the
  // volume meanwhile would make the unit look as large as what it wrote.
  if (Result<uint64_t> allocated = fs_->AllocatedSize(path); allocated.ok()) {
    unit_ = AllocationUnitSeen(unit_, size, *allocated);
  }
  if (Result<uint64_t> free = fs_->FreeSpace(); free.ok()) free_ = *free;
}

Status SpaceWatch::Check(const ApplyPlan& plan, size_t from, bool directories,
                         ApplyReport& report) {
  if (!watching_) return Status::kOk;
  // What remains is kept as staging goes on, and counted again only when the unit grows (a
  // few times at most): a check per staged file costs no walk over the plan.
  if (directories || unit_ != remainingUnit_ || from < remainingFrom_) {
    Result<uint64_t> needed = SpaceToStage(plan, from, unit_, directories);
    if (!needed.ok()) return needed.status();
    remaining_ = *needed;
    remainingUnit_ = directories ? 0 : unit_;
    remainingFrom_ = from;
  }
  for (; remainingFrom_ < from; ++remainingFrom_) {
    const PlannedStep& step = plan.steps[remainingFrom_];
    if (step.kind == StepKind::kAdd || step.kind == StepKind::kModify) {
      remaining_ -= SpaceOfFile(plan.NextOf(step).size, unit_);
    }
  }
  if (remaining_ <= free_) return Status::kOk;
  report.notes.push_back(
      "the disk has too little room for the update: " + std::to_string(remaining_ - free_) +
      " bytes more are needed (it takes files in units of " + std::to_string(unit_) +
      " bytes, though it reports " + std::to_string(reportedUnit_) + ")");
  return Status::kNoSpace;
}

void SpaceWatch::ExplainLate(const ApplyPlan& plan, size_t from, ApplyReport& report) const {
  if (!watching_) return;
  // What is left to stage, against what is free once the file begun is removed again.
  Result<uint64_t> needed = SpaceToStage(plan, from, unit_, false);
  Result<uint64_t> free = fs_->FreeSpace();
  Result<EntryInfo> begun = fs_->Stat(StagedPathFor(plan.steps[from].entry->path));
  uint64_t room = free.ok() ? *free : 0;
  if (begun.ok() && begun->kind == EntryKind::kFile) room += begun->size;
  std::string text = "the disk filled up while staging";
  if (needed.ok() && free.ok() && *needed > room) {
    text += ": " + std::to_string(*needed - room) + " bytes more are needed";
  } else {
    text += " (another program may be writing to it)";
  }
  report.notes.push_back(text);
}

Status Transaction::Commit() {
  space_.Start(fs_);
  Status status = WriteJournal();
  if (status == Status::kOk) status = space_.Check(plan_, 0, true, report_);
  if (status == Status::kOk) status = MakeDirectories();
  if (status == Status::kOk) status = StageFiles();
  if (status == Status::kOk) {
    // The hashes still running are work the observer hears of: a stop is seen while they end.
    status = plan_.presumed->Wait([this](uint64_t bytes) { return progress_.Work(bytes); });
    if (status == Status::kOldContentMismatch) report_.failedPath = plan_.presumed->UnprovedPath();
  }
  if (status == Status::kOk) status = SwapFilesIn();
  if (status == Status::kOk && !progress_.Finish()) status = Status::kStopped;
  if (status == Status::kOk) status = WriteCommitMark();
  return status;
}

Status Transaction::WriteJournal() {
  // Each step records the content this run found and the one it makes, so that recovery
  // tells old, new, other and absent apart whatever old build the installation was. The
  // record is written from the plan a piece at a time, never held whole.
  const size_t files = plan_.steps.size();
  const auto stepAt = [this, files](size_t i, JournalStep& step) {
    if (i >= files) {
      step = {StepKind::kRemoveDirectory, plan_.removeDirectories[i - files]->path};
      return;
    }
    const PlannedStep& planned = plan_.steps[i];
    const ContentId old = plan_.OldOf(planned), next = plan_.NextOf(planned);
    step.kind = planned.kind;
    step.path = planned.entry->path;
    step.oldSize = old.size;
    step.oldHash = old.hash;
    step.newSize = next.size;
    step.newHash = next.hash;
    step.oldHashShort = old.shortHash;
  };
  const size_t count = files + plan_.removeDirectories.size();
  Result<std::unique_ptr<WriteFile>> file = fs_.Create(kJournalName);
  if (!file.ok()) return file.status();
  journalFile_ = std::move(*file);
  journalWritten_ = true;  // from here on, a rollback also removes the journal
  const Sha256Digest patchId = JournalPatchId(plan_.index.header);
  uint64_t journalBytes = 0;
  if (Status s = WriteJournalPlan(*journalFile_, patchId, count, stepAt, &journalBytes);
      s != Status::kOk) {
    return s;
  }
  if (Status s = journalFile_->Flush(); s != Status::kOk) return s;
  // What the journal took on the disk tells the volume's real allocation unit.
  space_.Took(kJournalName, journalBytes);
  // The journal's name must be on the disk before any change it describes: a rename in a
  // folder written through while the journal's own entry is not would be a change no journal
  // tells of after a power loss.
  if (fs_.SyncEntry(kJournalName) != Status::kOk) {
    report_.failedPath = std::string(kJournalName);
    return Status::kNotDurable;
  }
  return Status::kOk;
}

Status Transaction::MakeDirectories() {
  for (PlannedStep& step : plan_.steps) {
    if (step.kind != StepKind::kCreateDirectory) continue;
    const Status made = fs_.MakeDirectory(step.entry->path);
    step.dirMade = TookPlace(made);
    if (made != Status::kOk) {
      report_.failedPath = step.entry->path;
      return made;
    }
    if (!progress_.Advance(kDirectoryStepUnits)) return Status::kStopped;
  }
  return Status::kOk;
}

Status Transaction::StageFiles() {
  for (size_t i = 0; i < plan_.steps.size(); ++i) {
    PlannedStep& step = plan_.steps[i];
    if (step.kind != StepKind::kAdd && step.kind != StepKind::kModify) continue;
    if (!observer_.OnFileStart(step.entry->path) || !progress_.Resend()) return Status::kStopped;
    plan_.presumed->TopUp();
    Status status = StageFile(step);
    if (status == Status::kNoSpace) space_.ExplainLate(plan_, i, report_);
    // Each staged file shows what the volume really takes: the rest must fit by that measure.
    if (status == Status::kOk) {
      space_.Took(StagedPathFor(step.entry->path), plan_.NextOf(step).size);
      status = space_.Check(plan_, i + 1, false, report_);
    }
    if (status != Status::kOk) {
      report_.failedPath = step.entry->path;
      return status;
    }
    if (!progress_.Advance(kStageStepUnits)) return Status::kStopped;
  }
  return Status::kOk;
}

// Writes the new content to "<target>.~tlnew", hashed as it is written and compared with the
// manifest, then flushed to disk.
Status Transaction::StageFile(PlannedStep& step) {
  const ManifestEntry& entry = *step.entry;
  Result<std::unique_ptr<WriteFile>> file = fs_.Create(StagedPathFor(entry.path));
  if (!file.ok()) return file.status();
  step.staged = true;
  const Recipe& recipe = *plan_.RecipeOf(step);
  const ContentId next = plan_.NextOf(step);
  const bool roomForThreads = HasRoomForOutputThreads(plan_.index.manifest, recipe);
  if (roomForThreads) (*file)->FlushBehind();
  std::unique_ptr<HashedSink> sink;
  if (ThreadsRunAlongside() && next.size >= kWriteBehindFrom && roomForThreads) {
    sink = std::make_unique<WriteBehindSink>(**file);
  } else {
    sink = std::make_unique<HashingSink>(file->get());
  }
  // Sources are read from the installation, which the commit has not touched yet. The
  // hashing of presumed contents gets its next files between chunks.
  Status status = Reconstruct(
      patchData_, plan_.index.manifest, fs_, entry, recipe, *sink,
      [this](uint64_t bytes) {
        plan_.presumed->TopUp();
        return progress_.Advance(bytes);
      },
      [this](uint64_t bytes) {
        plan_.presumed->TopUp();
        return progress_.Work(bytes);
      });
  // The sink is finished whatever the rebuild's outcome: its thread is done with the file.
  Result<ContentDigest> hash = sink->Finish();
  if (status == Status::kOk && !hash.ok()) status = hash.status();
  if (status == Status::kOk && *hash != next.hash) status = Status::kNewContentMismatch;
  if (status == Status::kOk) status = (*file)->Flush();
  const Status closed = (*file)->Close();
  return status == Status::kOk ? closed : status;
}

// Every old file goes to its backup name first, and those renames are written through before
// any staged file takes a path: a staged file never replaces content that is not yet safe
// under its backup name. The renames of each round are written through together (one flush
// of each directory, not one per rename); the commit mark follows the second round's.
Status Transaction::SwapFilesIn() {
  const auto synced = [this](const std::string& lastPath) {
    const Status s = fs_.SyncRenames();
    if (s != Status::kOk) report_.failedPath = lastPath;
    return s;
  };
  std::string lastPath;
  for (PlannedStep& step : plan_.steps) {
    if (step.kind != StepKind::kModify && step.kind != StepKind::kDelete) continue;
    const std::string& path = step.entry->path;
    const Status s = fs_.RenameUnsynced(path, BackupPathFor(path));
    step.backedUp = TookPlace(s);
    if (s != Status::kOk) {
      report_.failedPath = path;
      return s;
    }
    lastPath = path;
  }
  if (Status s = synced(lastPath); s != Status::kOk) return s;
  for (PlannedStep& step : plan_.steps) {
    if (step.kind == StepKind::kCreateDirectory) continue;
    const std::string& path = step.entry->path;
    if (step.kind == StepKind::kModify || step.kind == StepKind::kAdd) {
      const Status s = fs_.RenameUnsynced(StagedPathFor(path), path);
      step.inPlace = TookPlace(s);
      if (s != Status::kOk) {
        report_.failedPath = path;
        return s;
      }
      lastPath = path;
    }
    if (!progress_.Advance(kCommitStepUnits)) return Status::kStopped;
  }
  return synced(lastPath);
}

Status Transaction::WriteCommitMark() {
  const Status status =
      journalFile_->Write(WriteJournalCommitMark(JournalPatchId(plan_.index.header)));
  return status == Status::kOk ? journalFile_->Flush() : status;
}

// After the commit mark: the new tree is in place. What is left is tidying up; a failure
// here leaves the journal, and the next run's recovery finishes the tidying.
Status Transaction::FinishCommit() {
  bool tidy = true;
  for (const PlannedStep& step : plan_.steps) {
    const std::string& path = step.entry->path;
    CountStep(plan_, step, report_);
    if (step.backedUp && fs_.RemoveFile(BackupPathFor(path)) != Status::kOk) {
      tidy = false;
      report_.notes.push_back("could not remove backup of " + path);
    }
  }
  for (const ManifestEntry* entry : plan_.removeDirectories) {
    Result<EntryInfo> info = fs_.Stat(entry->path);
    if (!info.ok() || info->kind != EntryKind::kDirectory) continue;
    const Status removed = fs_.RemoveEmptyDirectory(entry->path);
    if (removed == Status::kOk) {
      ++report_.directoriesRemoved;
    } else if (removed == Status::kAlreadyExists) {
      ++report_.directoriesKept;  // it holds files that are not the game's: leave them
      report_.notes.push_back("kept directory that is not empty: " + entry->path);
    } else {
      tidy = false;  // the journal stays, and the next run removes it
      report_.notes.push_back("could not remove directory " + entry->path);
    }
  }
  if (tidy) {
    journalFile_.reset();
    // The update is complete either way: the journal holds the commit mark, so the next run
    // only removes it. No warning goes to the observer, which takes one for a failed update.
    if (const Status removed = fs_.RemoveFile(kJournalName); removed != Status::kOk) {
      const std::optional<IoFailure> cause = fs_.Failures().CauseOf(removed);
      const std::string why = cause && cause->path == kJournalName
                                  ? DescribeIoFailure(*cause)
                                  : std::string(kJournalName) + ": " +
                                        std::string(StatusDescription(removed)) + " (" +
                                        std::string(StatusName(removed)) + ")";
      report_.notes.push_back("could not remove the journal: " + why +
                              "; the update is complete and the next run removes it");
    }
  } else {
    observer_.OnWarning("some backup files or directories could not be removed");
  }
  return Status::kOk;
}

Status Transaction::RollBack() {
  bool clean = true;
  // A step undone but not written through also keeps the journal: the next run checks it.
  auto attempt = [&](Status status, const std::string& what) {
    if (status != Status::kOk) {
      clean = false;
      report_.notes.push_back(
          "rollback: " +
          std::string(status == Status::kNotDurable ? "could not write through: " : "could not ") +
          what);
    }
  };
  for (auto it = plan_.steps.rbegin(); it != plan_.steps.rend(); ++it) {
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
    if (step.staged && !step.inPlace) {
      attempt(RemoveIfPresent(fs_, StagedPathFor(path)), "remove staged " + path);
    }
  }
  if (journalWritten_) {
    journalFile_.reset();
    if (clean) attempt(fs_.RemoveFile(kJournalName), "remove the journal");
  }
  return clean ? Status::kOk : Status::kRollbackFailed;
}

}  // namespace tilv2
