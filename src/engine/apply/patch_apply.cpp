// The apply core: one ApplyRun per call walks the phases of patch_apply.h. Verification and
// planning are in apply_plan, staging, commit and rollback in apply_commit, the recovery of
// an interrupted run in apply_recovery.
#include "engine/apply/patch_apply.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "engine/apply/apply_commit.h"
#include "engine/apply/apply_plan.h"
#include "engine/apply/apply_progress.h"
#include "engine/apply/content_hash.h"
#include "engine/common/relative_path.h"
#include "engine/common/thread_cost.h"
#include "engine/rebuild/background_decoder.h"

namespace tilv2 {
namespace {

class ApplyRun {
 public:
  ApplyRun(ReadFile& patchData, FileSystem& fs, ApplyObserver& observer, ApplyReport& report,
           const ApplyOptions& options)
      : patchData_(patchData),
        fs_(fs),
        observer_(observer),
        report_(report),
        options_(options),
        progress_(observer) {
    fs_.Failures().Clear();
  }

  Status Apply();
  Status Check();
  Status CheckReconstruction(const std::function<bool(uint64_t)>& onBytes);

 private:
  // Phase 1 but the free space: changes nothing, so a failure needs no rollback.
  Status VerifyAndPlan();
  Status CheckSpace();
  // Plans against the installation and carries the plan out. `replan` says that a content
  // presumed from a file's size was not there: everything is undone, and the caller plans again
  // from the hashes.
  Status PlanAndCommit(bool presumeBySize, bool& replan);
  // For Check: counts the directories an apply would remove, and those it would keep.
  void CountDirectoryRemovals();
  // Reports a failure once through OnFatal (never a stop request) and returns it.
  Status Fail(Status status, std::string_view path = {});

  ReadFile& patchData_;
  FileSystem& fs_;
  ApplyObserver& observer_;
  ApplyReport& report_;
  const ApplyOptions& options_;
  ProgressMeter progress_;
  ApplyPlan plan_;
  bool fatalSent_ = false;
  bool confirmed_ = false;  // the observer agreed to the changes
};

Status ApplyRun::Fail(Status status, std::string_view path) {
  if (!path.empty() && report_.failedPath.empty()) report_.failedPath = std::string(path);
  if (status == Status::kStopped || fatalSent_) return status;
  fatalSent_ = true;
  // A failure of the file layer names what the system said.
  if (!report_.ioFailure) report_.ioFailure = fs_.Failures().CauseOf(status);
  if (report_.ioFailure && report_.failedPath.empty()) {
    report_.failedPath = report_.ioFailure->path;
  }
  std::string text(StatusDescription(status));
  if (!report_.failedPath.empty()) text += ": " + report_.failedPath;
  if (report_.ioFailure) text += "; " + DescribeIoFailure(*report_.ioFailure);
  observer_.OnFatal(status, text);
  return status;
}

Status ApplyRun::VerifyAndPlan() {
  std::string refused;
  if (Status s = ReadAndVerifyContainer(patchData_, progress_, plan_.index, &fs_, &refused);
      s != Status::kOk) {
    return Fail(s, refused);
  }
  const Status planned = PlanEntries(fs_, options_, progress_, plan_, report_);
  return planned == Status::kOk ? planned : Fail(planned, report_.failedPath);
}

Status ApplyRun::CheckSpace() {
  const Status status = CheckFreeSpace(fs_, plan_, report_);
  return status == Status::kOk ? status : Fail(status);
}

Status ApplyRun::Apply() {
  if (!observer_.OnStart()) return Status::kStopped;
  Result<std::unique_ptr<DirectoryLock>> lock = fs_.LockExclusive();
  if (!lock.ok()) return Fail(lock.status());
  if (Status s = RecoverInterruptedRun(fs_, report_); s != Status::kOk) return Fail(s);
  std::string refused;
  if (Status s = ReadAndVerifyContainer(patchData_, progress_, plan_.index, &fs_, &refused);
      s != Status::kOk) {
    return Fail(s, refused);
  }

  // Installed files are taken to hold what their sizes say and hashed while the new files are
  // staged; when one does not, the run plans again, hashing first.
  const ApplyReport recovered = report_;
  bool replan = false;
  const Status status = PlanAndCommit(true, replan);
  if (!replan) return status;
  report_ = recovered;
  plan_.steps.clear();
  plan_.removeDirectories.clear();
  plan_.found.clear();
  plan_.presumed = std::make_unique<ContentConfirmation>();
  Result<uint64_t> installed = InstalledHashUnits(fs_, plan_.index.manifest, progress_);
  if (!installed.ok()) return Fail(installed.status());
  progress_.AddTotal(*installed + plan_.index.header.totalSize);
  return PlanAndCommit(false, replan);
}

Status ApplyRun::PlanAndCommit(bool presumeBySize, bool& replan) {
  replan = false;
  const Status planned = PlanEntries(fs_, options_, progress_, plan_, report_, presumeBySize);
  if (planned != Status::kOk) return Fail(planned, report_.failedPath);
  plan_.presumed->Start(fs_, !kThreadsCostMemory || RebuildsHaveRoomForThreads(plan_));
  if (Status s = CheckSpace(); s != Status::kOk) return s;
  if (!PlanChangesAnything(fs_, plan_)) {
    if (!plan_.presumed->Confirmed()) {
      replan = true;
      return Status::kOk;
    }
    progress_.Finish();
    return Status::kOk;
  }
  if (!confirmed_ && !observer_.OnConfirm()) return Status::kStopped;
  confirmed_ = true;

  // Phases 2 and 3: every failure from here to the commit mark is undone.
  Transaction transaction(patchData_, fs_, observer_, progress_, plan_, report_);
  if (Status status = transaction.Commit(); status != Status::kOk) {
    // A failure of a plan built on a wrong presumption says nothing: its delta read other
    // content. Once undone, the run plans again.
    const bool presumedWrongly = status != Status::kStopped && !plan_.presumed->Confirmed();
    if (!presumedWrongly) Fail(status, report_.failedPath);
    const Status undone = transaction.RollBack();
    if (presumedWrongly && undone == Status::kOk) {
      replan = true;
      return Status::kOk;
    }
    if (presumedWrongly) Fail(status, report_.failedPath);
    return undone == Status::kOk ? status : undone;
  }
  return transaction.FinishCommit();
}

// As an apply counts them after its commit: a directory still there is removed when nothing is
// left in it once the run's deletions and the removals of the directories in it are done, and
// kept when it holds anything else (a file of no build, which an apply leaves where it is). A
// layer that cannot list a directory has it counted as removed.
void ApplyRun::CountDirectoryRemovals() {
  std::set<std::string> deleted, removing;  // folded paths
  for (const PlannedStep& step : plan_.steps) {
    if (step.kind == StepKind::kDelete) deleted.insert(FoldCase(step.entry->path));
  }
  for (const ManifestEntry* entry : plan_.removeDirectories) removing.insert(FoldCase(entry->path));
  std::function<bool(const std::string&)> emptied = [&](const std::string& directory) {
    Result<std::vector<std::string>> names = fs_.ListDirectory(directory);
    if (!names.ok()) return names.status() == Status::kUnsupported;
    return std::all_of(names->begin(), names->end(), [&](const std::string& name) {
      const std::string child = directory + "/" + name;
      const std::string folded = FoldCase(child);
      if (deleted.count(folded)) return true;
      if (!removing.count(folded)) return false;
      Result<EntryInfo> info = fs_.Stat(child);
      return info.ok() && info->kind == EntryKind::kDirectory && emptied(child);
    });
  };
  for (const ManifestEntry* entry : plan_.removeDirectories) {
    Result<EntryInfo> info = fs_.Stat(entry->path);
    if (!info.ok() || info->kind != EntryKind::kDirectory) continue;
    ++(emptied(entry->path) ? report_.directoriesRemoved : report_.directoriesKept);
  }
}

Status ApplyRun::Check() {
  if (!observer_.OnStart()) return Status::kStopped;
  Result<EntryInfo> journal = fs_.Stat(kJournalName);
  if (journal.ok() && journal->kind != EntryKind::kNone) {
    report_.notes.push_back("an interrupted run's journal is present; applying recovers it first");
  }
  if (Status s = VerifyAndPlan(); s != Status::kOk) return s;
  for (const PlannedStep& step : plan_.steps) CountStep(plan_, step, report_);
  CountDirectoryRemovals();
  return CheckSpace();
}

// Phase 1 against an old tree, as the applier would plan it, then every new content rebuilt
// with the chosen recipe into nothing but a hash.
Status ApplyRun::CheckReconstruction(const std::function<bool(uint64_t)>& onBytes) {
  if (Status s = ReadAndVerifyContainer(patchData_, progress_, plan_.index, &fs_);
      s != Status::kOk) {
    return s;
  }
  if (Status s = PlanEntries(fs_, options_, progress_, plan_, report_); s != Status::kOk) {
    return s;
  }
  for (const PlannedStep& step : plan_.steps) {
    if (step.kind != StepKind::kAdd && step.kind != StepKind::kModify) continue;
    HashingSink sink(nullptr);
    if (Status s = Reconstruct(patchData_, plan_.index.manifest, fs_, *step.entry,
                               *plan_.RecipeOf(step), sink, onBytes);
        s != Status::kOk) {
      return s;
    }
    if (*sink.Finish() != plan_.NextOf(step).hash) return Status::kNewContentMismatch;
  }
  return Status::kOk;
}

}  // namespace

Status ApplyPatchData(ReadFile& patchData, FileSystem& install, ApplyObserver& observer,
                      ApplyReport& report, const ApplyOptions& options) {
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

Status CheckReconstruction(ReadFile& patchData, FileSystem& oldTree,
                           const std::function<bool(uint64_t bytes)>& onBytes) {
  SilentObserver observer;
  ApplyReport report;
  const ApplyOptions options;
  ApplyRun run(patchData, oldTree, observer, report, options);
  return run.CheckReconstruction(onBytes);
}

}  // namespace tilv2
