// Verification and planning: everything an apply decides before its first change.
#include "apply_plan.h"

#include <algorithm>
#include <set>
#include <string>

#include "apply_content.h"
#include "relative_path.h"

namespace tilv2 {
namespace {

constexpr uint64_t kSpaceMargin = 1u << 20;  // the journal and directory entries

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

class Planner {
 public:
  Planner(FileSystem& fs, ProgressMeter& progress, Bytes& buffer, ApplyPlan& plan,
          ApplyReport& report)
      : fs_(fs), progress_(progress), buffer_(buffer), plan_(plan), report_(report) {}

  Status PlanAll(const ApplyOptions& options) {
    for (const ManifestEntry& entry : plan_.index.manifest.entries) {
      if (Status status = PlanEntry(entry); status != Status::kOk) {
        if (!stoppedBetweenFiles_ && report_.failedPath.empty()) report_.failedPath = entry.path;
        return status;
      }
    }
    OrderForCommit(options);
    plan_.steps.insert(plan_.steps.end(), files_.begin(), files_.end());
    return Status::kOk;
  }

 private:
  Status PlanEntry(const ManifestEntry& entry) {
    std::string link;
    if (Status s = FindLinkOnPath(fs_, entry.path, plainDirectories_, link); s != Status::kOk) {
      return s == Status::kBadPath ? LinkInTheWay(link) : s;
    }
    if (entry.op != Operation::kCreateDirectory && entry.op != Operation::kRemoveDirectory) {
      // The temporaries beside the target are paths the run touches, too.
      for (const std::string& temporary : {StagedPathFor(entry.path), BackupPathFor(entry.path)}) {
        Result<EntryInfo> info = fs_.Stat(temporary);
        if (!info.ok()) return info.status();
        if (info->kind == EntryKind::kOther) return LinkInTheWay(temporary);
      }
    }
    switch (entry.op) {
      case Operation::kCreateDirectory:
        return PlanCreateDirectory(entry);
      case Operation::kRemoveDirectory:
        plan_.removeDirectories.push_back(&entry);
        return Status::kOk;
      case Operation::kAddFile:
      case Operation::kPatchFile:
      case Operation::kReplaceFile:
      case Operation::kDeleteFile:
        return PlanFileChange(entry);
    }
    return Status::kBadPatch;
  }

  // Refuses the run: `path` is a link (or a special file) that a path of the patch passes
  // through or ends at.
  Status LinkInTheWay(const std::string& path) {
    report_.failedPath = path;
    report_.notes.push_back("a link or special file is in the way: " + path);
    return Status::kBadPath;
  }

  // kOk when the parent directory is there or made by this run.
  Status ParentReady(std::string_view path) {
    const std::string_view parent = ParentPath(path);
    if (parent.empty() || plannedDirectories_.count(FoldCase(parent))) return Status::kOk;
    Result<EntryInfo> info = fs_.Stat(parent);
    if (!info.ok()) return info.status();
    return info->kind == EntryKind::kDirectory ? Status::kOk : Status::kNotFound;
  }

  Status PlanCreateDirectory(const ManifestEntry& entry) {
    Result<EntryInfo> info = fs_.Stat(entry.path);
    if (!info.ok()) return info.status();
    if (info->kind == EntryKind::kDirectory) return Status::kOk;
    if (info->kind != EntryKind::kNone) return Status::kUnexpectedFile;
    if (Status s = ParentReady(entry.path); s != Status::kOk) return s;
    plannedDirectories_.insert(FoldCase(entry.path));
    plan_.steps.push_back({StepKind::kCreateDirectory, &entry});
    return Status::kOk;
  }

  Status PlanFileChange(const ManifestEntry& entry) {
    const bool add = entry.op == Operation::kAddFile;
    const bool remove = entry.op == Operation::kDeleteFile;
    // The entry's share of the verify progress is its old size, whatever gets hashed.
    uint64_t budget = entry.oldSize;
    auto onHashed = [&](uint64_t bytes) {
      const uint64_t share = std::min(bytes, budget);
      budget -= share;
      return progress_.Advance(share);
    };
    Result<Content> content =
        Classify(fs_, entry.path, entry.oldSize, add ? nullptr : &entry.oldSha256, entry.newSize,
                 remove ? nullptr : &entry.newSha256, buffer_, onHashed);
    if (!content.ok()) return content.status();  // a stop while hashing names the file
    if (!progress_.Advance(budget)) return StopBetweenFiles();
    bool skip = false;
    switch (*content) {
      case Content::kNew:
        skip = true;
        ++report_.alreadyNew;
        break;
      case Content::kAbsent:
        if (remove) {
          skip = true;
        } else if (!add) {
          return Status::kNotFound;
        }
        break;
      case Content::kOld:
        break;
      case Content::kOther:
      case Content::kNotAFile:
        return add ? Status::kUnexpectedFile : Status::kOldContentMismatch;
    }
    if (skip) {
      return progress_.Advance(entry.newSize + kCommitStepUnits) ? Status::kOk : StopBetweenFiles();
    }
    if (!remove) {
      if (Status s = ParentReady(entry.path); s != Status::kOk) return s;
    }
    files_.push_back({StepKindFor(entry.op), &entry});
    return Status::kOk;
  }

  Status StopBetweenFiles() {
    stoppedBetweenFiles_ = true;
    return Status::kStopped;
  }

  // The files the caller names go last, in the caller's order.
  void OrderForCommit(const ApplyOptions& options) {
    auto commitRank = [&options](const PlannedStep& step) {
      const std::vector<std::string>& last = options.commitLast;
      for (size_t rank = 0; rank < last.size(); ++rank) {
        if (PathsEqualIgnoringCase(step.entry->path, last[rank])) return rank + 1;
      }
      return size_t{0};
    };
    std::stable_sort(files_.begin(), files_.end(), [&](const PlannedStep& a, const PlannedStep& b) {
      return commitRank(a) < commitRank(b);
    });
  }

  FileSystem& fs_;
  ProgressMeter& progress_;
  Bytes& buffer_;
  ApplyPlan& plan_;
  ApplyReport& report_;
  std::set<std::string> plannedDirectories_;  // folded paths of directories this run makes
  std::set<std::string> plainDirectories_;    // folded paths of directories that are no link
  std::vector<PlannedStep> files_;
  bool stoppedBetweenFiles_ = false;  // a stop that concerns no file
};

}  // namespace

Status ReadAndVerifyContainer(ReadFile& patchData, ProgressMeter& progress, PatchIndex& index) {
  Result<PatchIndex> read = ReadPatchIndex(patchData);
  if (!read.ok()) return read.status();
  index = std::move(*read);
  uint64_t payloadBytes = 0;
  for (const ManifestEntry& entry : index.manifest.entries) {
    for (const PayloadRef& payload : entry.payloads) payloadBytes += payload.storedSize;
    progress.AddTotal(entry.oldSize + entry.newSize);
    if (entry.op != Operation::kCreateDirectory && entry.op != Operation::kRemoveDirectory) {
      progress.AddTotal(kCommitStepUnits);
    }
  }
  progress.AddTotal(payloadBytes);
  return VerifyPayloads(patchData, index.manifest,
                        [&progress](uint64_t bytes) { return progress.Advance(bytes); });
}

PatchDataCheck VerifyPatchData(ReadFile& patchData) {
  SilentObserver silent;
  ProgressMeter progress(silent);
  PatchIndex index;
  const Status status = ReadAndVerifyContainer(patchData, progress, index);
  if (status == Status::kOk) return {};
  // Which part failed, by the same checks one part at a time.
  Bytes header(kPatchHeaderSize);
  if (patchData.Size() < kPatchHeaderSize || patchData.ReadAt(0, header) != Status::kOk ||
      !ParseHeader(header, patchData.Size()).ok()) {
    return {status, "header"};
  }
  Result<PatchIndex> read = ReadPatchIndex(patchData);
  if (!read.ok()) return {status, "manifest"};
  for (const ManifestEntry& entry : read->manifest.entries) {
    if (VerifyPayloads(patchData, Manifest{{entry}}, {}) != Status::kOk) {
      return {status, "payload of " + entry.path};
    }
  }
  return {status, "payloads"};
}

Status PlanEntries(FileSystem& fs, const ApplyOptions& options, ProgressMeter& progress,
                   Bytes& buffer, ApplyPlan& plan, ApplyReport& report) {
  Planner planner(fs, progress, buffer, plan, report);
  return planner.PlanAll(options);
}

Status CheckFreeSpace(FileSystem& fs, const ApplyPlan& plan, ApplyReport& report) {
  Result<uint64_t> unit = fs.AllocationUnit();
  if (!unit.ok()) return unit.status();
  // Each staged file and each new directory takes whole allocation units, at least one.
  uint64_t needed = kSpaceMargin;
  for (const PlannedStep& step : plan.steps) {
    uint64_t size = 0;
    if (step.kind == StepKind::kAdd || step.kind == StepKind::kModify) {
      size = step.entry->newSize;
    } else if (step.kind != StepKind::kCreateDirectory) {
      continue;
    }
    const uint64_t units = std::max<uint64_t>(1, size / *unit + (size % *unit != 0));
    if (units > UINT64_MAX / *unit || !AddChecked(needed, units * *unit, needed)) {
      return Status::kBadPatch;  // the manifest's bound on sizes keeps this from happening
    }
  }
  Result<uint64_t> free = fs.FreeSpace();
  if (!free.ok()) return free.status();
  if (*free < needed) {
    report.notes.push_back("needs " + std::to_string(needed) + " bytes free, has " +
                           std::to_string(*free));
    return Status::kNoSpace;
  }
  return Status::kOk;
}

bool PlanChangesAnything(FileSystem& fs, const ApplyPlan& plan) {
  return !plan.steps.empty() ||
         std::any_of(plan.removeDirectories.begin(), plan.removeDirectories.end(),
                     [&fs](const ManifestEntry* entry) {
                       Result<EntryInfo> info = fs.Stat(entry->path);
                       return !info.ok() || info->kind == EntryKind::kDirectory;
                     });
}

void CountStep(const PlannedStep& step, ApplyReport& report) {
  switch (step.kind) {
    case StepKind::kModify:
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
      break;
  }
}

}  // namespace tilv2
