// Verification and planning: everything an apply decides before its first change.
#include "engine/apply/apply_plan.h"

#include <algorithm>
#include <set>
#include <string>

#include "engine/apply/install_dir.h"
#include "engine/common/relative_path.h"

namespace tilv2 {
namespace {

constexpr uint64_t kSpaceMargin = 1u << 20;  // the journal and directory entries

// How a step makes its file, in words.
std::string DescribeChoice(const ManifestEntry& entry, const FileChoice& choice) {
  const Recipe& recipe = *choice.recipe;
  std::string text;
  switch (recipe.method) {
    case Method::kCopy:
      text = "copy of " + recipe.sourcePath;
      break;
    case Method::kDelta:
    case Method::kLz:
      text = "delta from " + std::string(SourcePathOf(entry, recipe));
      break;
    case Method::kWhole:
      text = "whole content";
      break;
  }
  if (choice.unknownReplaced) text += " (fallback: its content is no old build's)";
  return text;
}

class Planner {
 public:
  Planner(FileSystem& fs, ProgressMeter& progress, ApplyPlan& plan, ApplyReport& report,
          bool presumeBySize)
      : fs_(fs),
        progress_(progress),
        plan_(plan),
        report_(report),
        installed_(
            fs, plan.index.manifest,
            [&progress](uint64_t bytes) { return progress.Advance(bytes); },
            presumeBySize ? plan.presumed.get() : nullptr) {}

  Status PlanAll(const ApplyOptions& options) {
    // A file or a deletion takes at most one line of the report and one step: room for all of
    // them at once, not twice as much as a growing list may take.
    const std::vector<ManifestEntry>& entries = plan_.index.manifest.entries;
    const size_t changes = size_t(std::count_if(entries.begin(), entries.end(), [](const auto& e) {
      return e.op == Operation::kFile || e.op == Operation::kDeleteFile;
    }));
    report_.actions.reserve(report_.actions.size() + changes);
    files_.reserve(changes);
    for (const ManifestEntry& entry : plan_.index.manifest.entries) {
      // Each entry's look at the installation is work: a stop is heard among many entries
      // whose files need no hashing.
      if (!progress_.Work(kLookUnits)) return StopBetweenFiles();
      if (Status status = PlanEntry(entry); status != Status::kOk) {
        if (!stoppedBetweenFiles_ && report_.failedPath.empty()) report_.failedPath = entry.path;
        return status;
      }
    }
    OrderForCommit(options);
    // The files follow the directories: put in front of the files' list, which then becomes the
    // plan's, so that the steps are never held twice.
    files_.insert(files_.begin(), plan_.steps.begin(), plan_.steps.end());
    plan_.steps = std::move(files_);
    return Status::kOk;
  }

 private:
  Status PlanEntry(const ManifestEntry& entry) {
    // No path the run reads or changes may pass through a link: the entry's own, the
    // temporaries beside it, and the sources of its recipes.
    if (Status s = CheckNoLink(entry.path); s != Status::kOk) return s;
    if (entry.op == Operation::kFile || entry.op == Operation::kDeleteFile) {
      for (const std::string& temporary : {StagedPathFor(entry.path), BackupPathFor(entry.path)}) {
        Result<EntryInfo> info = fs_.Stat(temporary);
        if (!info.ok()) return info.status();
        if (info->kind == EntryKind::kOther) return LinkInTheWay(temporary);
      }
    }
    for (const Recipe& recipe : entry.recipes) {
      if (recipe.sourcePath.empty()) continue;
      if (Status s = CheckNoLink(recipe.sourcePath); s != Status::kOk) return s;
    }
    switch (entry.op) {
      case Operation::kCreateDirectory:
        return PlanCreateDirectory(entry);
      case Operation::kRemoveDirectory:
        plan_.removeDirectories.push_back(&entry);
        return Status::kOk;
      case Operation::kFile:
        return PlanFile(entry);
      case Operation::kDeleteFile:
        return PlanDeletion(entry);
    }
    return Status::kBadPatch;
  }

  Status CheckNoLink(const std::string& path) {
    std::string link;
    if (Status s = FindLinkOnPath(fs_, path, plainDirectories_, link); s != Status::kOk) {
      return s == Status::kBadPath ? LinkInTheWay(link) : s;
    }
    return Status::kOk;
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
    if (info->kind == EntryKind::kDirectory) {
      return progress_.Advance(kDirectoryStepUnits) ? Status::kOk : StopBetweenFiles();
    }
    if (info->kind != EntryKind::kNone) return Status::kUnexpectedFile;
    if (Status s = ParentReady(entry.path); s != Status::kOk) return s;
    plannedDirectories_.insert(FoldCase(entry.path));
    PlannedStep step;
    step.entry = &entry;
    step.kind = StepKind::kCreateDirectory;
    plan_.steps.push_back(step);
    return Status::kOk;
  }

  Status PlanFile(const ManifestEntry& entry) {
    const Manifest& manifest = plan_.index.manifest;
    FileChoice choice;
    std::string failedPath;
    const Status status = ChooseRecipe(manifest, entry, installed_, choice, failedPath);
    if (status != Status::kOk) {
      if (!failedPath.empty()) {
        report_.failedPath = failedPath;
        report_.actions.push_back({failedPath, "unknown: no recipe of the patch fits it"});
      }
      return status;  // a stop while hashing names the file
    }
    if (choice.alreadyNew) {
      ++report_.alreadyNew;
      return progress_.Advance(manifest.contents[entry.newContent].size + kStageStepUnits +
                               kCommitStepUnits)
                 ? Status::kOk
                 : StopBetweenFiles();
    }
    if (Status s = ParentReady(entry.path); s != Status::kOk) return s;
    PlannedStep step;
    step.entry = &entry;
    step.kind = choice.targetExists ? StepKind::kModify : StepKind::kAdd;
    step.recipe = uint8_t(choice.recipe - entry.recipes.data());
    if (choice.targetExists) step.found = Found(choice.found);
    report_.actions.push_back({entry.path, DescribeChoice(entry, choice)});
    files_.push_back(step);
    return Status::kOk;
  }

  Status PlanDeletion(const ManifestEntry& entry) {
    ContentId found;
    Result<DeleteChoice> choice = ChooseDeletion(plan_.index.manifest, entry, installed_, found);
    if (!choice.ok()) return choice.status();
    if (*choice == DeleteChoice::kKeepUnknown) {
      // Not the game's content (the player's own, or edited): deleting it would lose it.
      // Like a folder that still holds such files, it stays, and the update goes on.
      ++report_.keptUnknown;
      report_.actions.push_back({entry.path, "kept: its content is no old build's"});
      report_.notes.push_back("kept " + entry.path + ": its content is no old build's");
    }
    if (*choice != DeleteChoice::kDelete) {
      return progress_.Advance(kCommitStepUnits) ? Status::kOk : StopBetweenFiles();
    }
    report_.actions.push_back({entry.path, "delete"});
    PlannedStep step;
    step.entry = &entry;
    step.kind = StepKind::kDelete;
    step.found = Found(found);
    files_.push_back(step);
    return Status::kOk;
  }

  // Keeps what a target held for the journal; its index in the plan's list.
  uint32_t Found(const ContentId& content) {
    plan_.found.push_back(content);
    return uint32_t(plan_.found.size() - 1);
  }

  Status StopBetweenFiles() {
    stoppedBetweenFiles_ = true;
    return Status::kStopped;
  }

  // The files the caller names go last, in the caller's order.
  void OrderForCommit(const ApplyOptions& options) {
    if (options.commitLast.empty()) return;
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
  ApplyPlan& plan_;
  ApplyReport& report_;
  InstalledContents installed_;
  std::set<std::string> plannedDirectories_;  // folded paths of directories this run makes
  std::set<std::string> plainDirectories_;    // folded paths of directories that are no link
  std::vector<PlannedStep> files_;
  bool stoppedBetweenFiles_ = false;  // a stop that concerns no file
};

}  // namespace

Result<uint64_t> InstalledHashUnits(FileSystem& install, const Manifest& manifest,
                                    ProgressMeter& progress) {
  return InstalledBytesToHash(
      install, manifest, [&progress](uint64_t looks) { return progress.Work(looks * kLookUnits); });
}

Status ReadAndVerifyContainer(ReadFile& patchData, ProgressMeter& progress, PatchIndex& index,
                              FileSystem* install, std::string* refusedPath) {
  Result<PatchHeader> header = ReadHeader(patchData);
  if (!header.ok()) return header.status();
  std::string refused;
  Result<Manifest> read = ReadManifest(patchData, *header, &refused);
  if (!read.ok()) {
    // A manifest that cannot be read, in data whose hash fails, is damaged data, whatever its
    // reader made of the damage (a flipped codec setting reads as one not supported).
    if (CheckDataHash(patchData, *header, {}) == Status::kChecksumMismatch) {
      return Status::kChecksumMismatch;
    }
    if (refusedPath) *refusedPath = refused;
    return read.status();
  }
  index = PatchIndex{*header, std::move(*read)};
  const Manifest& manifest = index.manifest;
  progress.AddTotal(index.header.totalSize);
  if (install) {
    Result<uint64_t> installed = InstalledHashUnits(*install, manifest, progress);
    if (!installed.ok()) return installed.status();
    progress.AddTotal(*installed);
  }
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op == Operation::kFile) {
      progress.AddTotal(manifest.contents[entry.newContent].size + kStageStepUnits);
    }
    if (entry.op == Operation::kFile || entry.op == Operation::kDeleteFile) {
      progress.AddTotal(kCommitStepUnits);
    }
    if (entry.op == Operation::kCreateDirectory) progress.AddTotal(kDirectoryStepUnits);
  }
  if (!progress.Advance(index.header.manifestOffset)) return Status::kStopped;
  return CheckDataHash(patchData, index.header,
                       [&progress](uint64_t bytes) { return progress.Advance(bytes); });
}

PatchDataCheck VerifyPatchData(ReadFile& patchData) {
  SilentObserver silent;
  ProgressMeter progress(silent);
  PatchIndex index;
  const Status status = ReadAndVerifyContainer(patchData, progress, index);
  if (status == Status::kOk) return {};
  // Which part failed, by the same checks one part at a time.
  if (!ReadHeader(patchData).ok()) {
    return {status, "header"};
  }
  Result<PatchIndex> read = ReadPatchIndex(patchData);
  if (!read.ok()) return {status, "manifest"};
  return {status, "data"};
}

Status PlanEntries(FileSystem& fs, const ApplyOptions& options, ProgressMeter& progress,
                   ApplyPlan& plan, ApplyReport& report, bool presumeBySize) {
  Planner planner(fs, progress, plan, report, presumeBySize);
  return planner.PlanAll(options);
}

Result<uint64_t> SpaceToStage(const ApplyPlan& plan, size_t from, uint64_t unit, bool directories) {
  // Each staged file and each new directory takes whole allocation units, at least one.
  uint64_t needed = 0;
  for (size_t i = from; i < plan.steps.size(); ++i) {
    const PlannedStep& step = plan.steps[i];
    uint64_t size = 0;
    if (step.kind == StepKind::kAdd || step.kind == StepKind::kModify) {
      size = plan.NextOf(step).size;
    } else if (step.kind != StepKind::kCreateDirectory || !directories) {
      continue;
    }
    const uint64_t units = std::max<uint64_t>(1, size / unit + (size % unit != 0));
    if (units > UINT64_MAX / unit || !AddChecked(needed, units * unit, needed)) {
      return Status::kBadPatch;  // the manifest's bound on sizes keeps this from happening
    }
  }
  return needed;
}

uint64_t SpaceOfFile(uint64_t size, uint64_t unit) {
  const uint64_t units = std::max<uint64_t>(1, size / unit + (size % unit != 0));
  return units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
}

uint64_t AllocationUnitSeen(uint64_t unit, uint64_t size, uint64_t allocated) {
  // Volumes allocate in powers of two: the smallest unit that accounts for what was taken.
  while (unit < kLargestAllocationUnit && SpaceOfFile(size, unit) < allocated) unit *= 2;
  return unit;
}

Status CheckFreeSpace(FileSystem& fs, const ApplyPlan& plan, ApplyReport& report) {
  Result<uint64_t> unit = fs.AllocationUnit();
  if (!unit.ok()) return unit.status();
  Result<uint64_t> needed = SpaceToStage(plan, 0, *unit, true);
  if (!needed.ok()) return needed.status();
  uint64_t total = 0;
  if (!AddChecked(*needed, kSpaceMargin, total)) return Status::kBadPatch;
  Result<uint64_t> free = fs.FreeSpace();
  if (!free.ok()) return free.status();
  if (*free < total) {
    report.notes.push_back("needs " + std::to_string(total) + " bytes free, has " +
                           std::to_string(*free));
    return Status::kNoSpace;
  }
  return Status::kOk;
}

bool RebuildsHaveRoomForThreads(const ApplyPlan& plan) {
  return std::all_of(plan.steps.begin(), plan.steps.end(), [&plan](const PlannedStep& step) {
    const Recipe* recipe = plan.RecipeOf(step);
    return !recipe || HasRoomForThreads(plan.index.manifest, *recipe);
  });
}

bool PlanChangesAnything(FileSystem& fs, const ApplyPlan& plan) {
  return !plan.steps.empty() ||
         std::any_of(plan.removeDirectories.begin(), plan.removeDirectories.end(),
                     [&fs](const ManifestEntry* entry) {
                       Result<EntryInfo> info = fs.Stat(entry->path);
                       return !info.ok() || info->kind == EntryKind::kDirectory;
                     });
}

void CountStep(const ApplyPlan& plan, const PlannedStep& step, ApplyReport& report) {
  switch (step.kind) {
    case StepKind::kModify:
    case StepKind::kAdd:
      if (plan.RecipeOf(step)->method == Method::kCopy) {
        ++report.copied;
      } else if (plan.RecipeOf(step)->ReadsSource()) {
        ++report.patched;
      } else {
        ++(step.kind == StepKind::kAdd ? report.added : report.replaced);
      }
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
