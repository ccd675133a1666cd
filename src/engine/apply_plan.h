// Phase 1 of an apply, changing nothing: read and verify the patch container, classify
// every manifest entry against the install directory, order the changes for the commit and
// check the free space they need.
#pragma once

#include <cstdint>
#include <vector>

#include "apply_progress.h"
#include "file_system.h"
#include "journal.h"
#include "patch_apply.h"
#include "patch_format.h"

namespace tilv2 {

// One planned change of the tree, with how far it got (for the rollback).
struct PlannedStep {
  StepKind kind;
  const ManifestEntry* entry;
  bool staged = false;    // "<target>.~tlnew" was created
  bool backedUp = false;  // target -> backup done
  bool inPlace = false;   // staged -> target done
  bool dirMade = false;   // the directory was created
};

struct ApplyPlan {
  PatchIndex index;
  std::vector<PlannedStep> steps;  // directories to make, then files in commit order
  std::vector<const ManifestEntry*> removeDirectories;  // removed after the commit, if empty
};

// Reads header and manifest, adds the run's progress units (payload bytes to hash, old files
// to hash, new bytes to stage, renames) and checks every payload's hash.
Status ReadAndVerifyContainer(ReadFile& patchData, ProgressMeter& progress, PatchIndex& index);

// Classifies every entry of `plan.index` against the install directory and fills the plan's
// steps: a file that already holds its new content is skipped (counted in alreadyNew); a file
// that is neither old nor new, a missing file to patch, or something in the way of a file or
// directory to add refuses the patch. On a refusal `report.failedPath` names the entry.
Status PlanEntries(FileSystem& fs, const ApplyOptions& options, ProgressMeter& progress,
                   Bytes& buffer, ApplyPlan& plan, ApplyReport& report);

// kNoSpace (with a note saying how much) when the volume cannot hold what will be staged.
Status CheckFreeSpace(FileSystem& fs, const ApplyPlan& plan, ApplyReport& report);

// True when the plan changes the tree: a step, or a directory to remove that is still there.
bool PlanChangesAnything(FileSystem& fs, const ApplyPlan& plan);

// Adds a planned step to the report's counts of what the run changes.
void CountStep(const PlannedStep& step, ApplyReport& report);

}  // namespace tilv2
