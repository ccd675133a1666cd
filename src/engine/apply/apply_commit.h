// Phases 2 and 3 of an apply over a verified plan: write the journal's plan, make the new
// directories, stage every new content beside its target, swap the files in, write the commit
// mark; then tidy up, or undo everything this run did.
#pragma once

#include <memory>

#include "engine/apply/apply_plan.h"
#include "engine/apply/apply_progress.h"
#include "engine/apply/patch_apply.h"
#include "engine/common/file_system.h"

namespace tilv2 {

// Free space as staging really takes it: the volume may report a smaller allocation unit than
// it uses, so what each file written takes on the disk (its own allocation, which other
// programs writing meanwhile do not change) refines the unit, and what remains to be staged
// is checked against it and the free space now. Where the volume's free space cannot be read,
// it watches nothing; where a file's allocation cannot be read, the reported unit stands.
class SpaceWatch {
 public:
  // Before the run's first change.
  void Start(FileSystem& fs);
  // The file `path` of `size` bytes has been written and flushed.
  void Took(std::string_view path, uint64_t size);
  // kNoSpace, with a note saying how much more is needed, when what the plan stages from
  // step `from` on (with `directories`, also the directories it makes) does not fit.
  Status Check(const ApplyPlan& plan, size_t from, bool directories, ApplyReport& report);
  // A note for a write that found the disk full while staging step `from`.
  void ExplainLate(const ApplyPlan& plan, size_t from, ApplyReport& report) const;

 private:
  FileSystem* fs_ = nullptr;
  bool watching_ = false;
  uint64_t reportedUnit_ = 1;
  uint64_t unit_ = 1;
  uint64_t free_ = 0;  // after the last file
  // What the files from plan step remainingFrom_ on take in units of remainingUnit_ (0: not
  // known).
  uint64_t remaining_ = 0, remainingUnit_ = 0;
  size_t remainingFrom_ = 0;
};

class Transaction {
 public:
  Transaction(ReadFile& patchData, FileSystem& fs, ApplyObserver& observer, ProgressMeter& progress,
              ApplyPlan& plan, ApplyReport& report)
      : patchData_(patchData),
        fs_(fs),
        observer_(observer),
        progress_(progress),
        plan_(plan),
        report_(report) {}

  // Every change up to and including the commit mark, written through. Nothing is renamed
  // before the contents the plan presumed are proved (kOldContentMismatch, naming the file,
  // when one is not). On failure `report.failedPath` names the file concerned, and RollBack
  // undoes what was done.
  Status Commit();
  // After Commit: removes backups, the directories to remove (when empty) and the journal.
  // A failure here only leaves files behind for the next run's recovery; always kOk.
  Status FinishCommit();
  // After a failed Commit: undoes what this run did, from what it knows it did.
  // kRollbackFailed keeps the journal, so that the next run's recovery finishes the undo.
  Status RollBack();

 private:
  Status WriteJournal();
  Status MakeDirectories();
  Status StageFiles();
  Status StageFile(PlannedStep& step);
  Status SwapFilesIn();
  Status WriteCommitMark();

  ReadFile& patchData_;
  FileSystem& fs_;
  ApplyObserver& observer_;
  ProgressMeter& progress_;
  ApplyPlan& plan_;
  ApplyReport& report_;
  std::unique_ptr<WriteFile> journalFile_;
  bool journalWritten_ = false;
  SpaceWatch space_;
};

}  // namespace tilv2
