// Phase 1 of an apply, changing nothing: read and verify the patch container, classify
// every manifest entry against the install directory, order the changes for the commit and
// check the free space they need.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/apply/apply_progress.h"
#include "engine/apply/content_confirmation.h"
#include "engine/apply/installed_contents.h"
#include "engine/apply/patch_apply.h"
#include "engine/common/file_system.h"
#include "engine/format/journal.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

// One planned change of the tree, with how far it got (for the rollback). A plan holds one per
// entry the run changes, so it keeps indices, not copies: the recipe is the entry's, the new
// content the manifest's, and what the target held (the journal's old content) sits in the
// plan's list of contents found.
inline constexpr uint8_t kNoRecipe = 0xff;  // kMaxRecipeCount recipes have indices below
inline constexpr uint32_t kNoneFound = UINT32_MAX;
struct PlannedStep {
  const ManifestEntry* entry = nullptr;
  uint32_t found = kNoneFound;  // modify, delete: index into ApplyPlan::found
  StepKind kind = StepKind::kModify;
  uint8_t recipe = kNoRecipe;  // add, modify: index into entry->recipes
  bool staged = false;         // "<target>.~tlnew" was created
  bool backedUp = false;       // target -> backup done
  bool inPlace = false;        // staged -> target done
  bool dirMade = false;        // the directory was created
};

struct ApplyPlan {
  PatchIndex index;
  std::vector<PlannedStep> steps;  // directories to make, then files in commit order
  std::vector<const ManifestEntry*> removeDirectories;  // removed after the commit, if empty
  std::vector<ContentId> found;  // what the targets of modified and deleted files held
  // The installed contents the plan took from their sizes, proved before anything changes.
  std::unique_ptr<ContentConfirmation> presumed = std::make_unique<ContentConfirmation>();

  // The recipe a file step stages with (null for other steps).
  const Recipe* RecipeOf(const PlannedStep& step) const {
    return step.recipe == kNoRecipe ? nullptr : &step.entry->recipes[step.recipe];
  }
  // What the journal records: the content this run found at the target (none for an added
  // file or a directory) and the content it makes (none but for files it stages).
  ContentId OldOf(const PlannedStep& step) const {
    return step.found == kNoneFound ? ContentId{} : found[step.found];
  }
  ContentId NextOf(const PlannedStep& step) const {
    return step.kind == StepKind::kAdd || step.kind == StepKind::kModify
               ? index.manifest.contents[step.entry->newContent]
               : ContentId{};
  }
};

// Reads header and manifest, adds the run's progress units (the patch data to hash, installed
// files of `install` to hash when it is given, new bytes to stage, renames) and checks the hash
// of the patch data.
// A path the manifest may not hold (kBadPath) is stored in `refusedPath` when it is given.
Status ReadAndVerifyContainer(ReadFile& patchData, ProgressMeter& progress, PatchIndex& index,
                              FileSystem* install = nullptr, std::string* refusedPath = nullptr);

// The progress units of hashing what `install` holds at the manifest's paths (looked at where a
// content the manifest declares is large, so that a size no file has weighs nothing).
Result<uint64_t> InstalledHashUnits(FileSystem& install, const Manifest& manifest,
                                    ProgressMeter& progress);

// Looks at the install directory for every entry of `plan.index` and fills the plan's steps:
// a file that already holds its new content is skipped (counted in alreadyNew); for any other
// the first recipe whose source is installed is chosen (ChooseRecipe). A file holding content
// no old build had (without a fallback), a recipe's source missing, or something in the way
// of a directory to add refuses the patch; `report.failedPath` names the file. A file to
// delete whose content is no old build's is kept (a note). Every file's choice, or
// the file no recipe fits, is listed in `report.actions`. With `presumeBySize`, a file whose
// size only one content known at its path has is taken to hold it, and added to
// `plan.presumed` to be proved (a presumption only ever lets a plan succeed where hashing
// first might not have, never the other way round).
Status PlanEntries(FileSystem& fs, const ApplyOptions& options, ProgressMeter& progress,
                   ApplyPlan& plan, ApplyReport& report, bool presumeBySize = false);

// Whether every file the plan stages is rebuilt with room for decoding threads
// (HasRoomForThreads).
bool RebuildsHaveRoomForThreads(const ApplyPlan& plan);

// kNoSpace (with a note saying how much) when the volume cannot hold what will be staged,
// by the allocation unit the volume reports, and a margin.
Status CheckFreeSpace(FileSystem& fs, const ApplyPlan& plan, ApplyReport& report);

// The space the files staged from `plan.steps[from]` on take (and with `directories`, the
// directories made), in whole units of `unit` bytes, at least one each. kBadPatch on overflow.
Result<uint64_t> SpaceToStage(const ApplyPlan& plan, size_t from, uint64_t unit, bool directories);

// What a file of `size` bytes takes in whole units of `unit`, at least one (saturating).
uint64_t SpaceOfFile(uint64_t size, uint64_t unit);

// A volume may report a smaller allocation unit than it uses (ext4 with clusters larger than its
// blocks): the unit, at least `unit` and a power of two times it, that a file of `size` bytes
// taking `allocated` bytes shows. At most kLargestAllocationUnit.
inline constexpr uint64_t kLargestAllocationUnit = uint64_t(1) << 30;
uint64_t AllocationUnitSeen(uint64_t unit, uint64_t size, uint64_t allocated);

// True when the plan changes the tree: a step, or a directory to remove that is still there.
bool PlanChangesAnything(FileSystem& fs, const ApplyPlan& plan);

// Adds a planned step to the report's counts of what the run changes.
void CountStep(const ApplyPlan& plan, const PlannedStep& step, ApplyReport& report);

}  // namespace tilv2
