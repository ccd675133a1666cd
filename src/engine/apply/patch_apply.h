// The engine's apply core: verify, stage, commit with a journal, roll back, recover.
//
//   1. Verify before any change: the patch's header, manifest and payload checksums; every
//      file to be patched or deleted has its old hash (a file that already has its new
//      content is skipped, so a re-run after a success or a partial run is safe); free space
//      for everything that will be staged. Any failure: OnFatal, nothing changed.
//   2. Stage: the journal's plan is written through to disk; new directories are made; each
//      new content is written to "<target>.~tlnew" beside its target, hashed as it is
//      written and compared with the manifest, then flushed to disk.
//   3. Commit: each old file is renamed to "<target>.~tlold", the staged file takes its
//      place; the files of ApplyOptions::commitLast go last (the caller names the file whose
//      version says which build is installed, so a run that stopped part-way never looks up
//      to date). Then the journal's commit mark is written through; backups and
//      removed directories go; the journal goes.
//   4. Any failure or stop request before the commit mark undoes every change. When even
//      that fails, or the process dies, the journal stays and the next run first finishes
//      (after the mark) or undoes (before it) the interrupted run, deciding each file by its
//      actual hash against the journal's old and new hashes, never by which files exist.
//
// The whole run holds the install directory's exclusive lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/format/journal.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

inline constexpr uint32_t kProgressScale = 32768;

// What the engine tells its caller while it works. Every method but OnFatal returns false to
// ask the engine to stop: it stops at the next safe point, undoes every change and returns
// kStopped. The engine calls OnStart once first and OnConfirm once after verification,
// before the first change (not at all when there is nothing to change).
class ApplyObserver {
 public:
  virtual ~ApplyObserver() = default;
  virtual bool OnStart() = 0;
  virtual bool OnConfirm() = 0;
  // A file's new content begins to be staged. Progress is sent again right after.
  virtual bool OnFileStart(std::string_view path) = 0;
  // Whole-run progress in units of 1/kProgressScale; never decreases; ends at kProgressScale.
  virtual bool OnProgress(uint32_t fraction) = 0;
  // Something the user should know; work goes on.
  virtual bool OnWarning(std::string_view text) = 0;
  // The run failed (not sent for a stop request). Sent once, before the rollback.
  virtual void OnFatal(Status status, std::string_view text) = 0;
};

// An observer that agrees to everything and reports nothing.
class SilentObserver : public ApplyObserver {
 public:
  bool OnStart() override { return true; }
  bool OnConfirm() override { return true; }
  bool OnFileStart(std::string_view) override { return true; }
  bool OnProgress(uint32_t) override { return true; }
  bool OnWarning(std::string_view) override { return true; }
  void OnFatal(Status, std::string_view) override {}
};

// What the run does (or, for CheckPatch, would do) with one path.
struct FileAction {
  std::string path;
  std::string action;  // e.g. "delta from <path>", "copy of <path>", "whole content"
};

struct ApplyReport {
  uint64_t added = 0, patched = 0, replaced = 0, copied = 0, deleted = 0;
  uint64_t keptUnknown = 0;  // files to delete kept because their content is no build's
  uint64_t alreadyNew = 0;   // files skipped because they already had their new content
  uint64_t directoriesCreated = 0, directoriesRemoved = 0;
  uint64_t directoriesKept = 0;  // directories to remove that still held other files
  bool recovered = false;        // an interrupted run was found and finished or undone
  bool recoveredForward = false;
  std::vector<FileAction> actions;  // one per file the run changes or keeps, in manifest order
  std::string failedPath;           // the file a failure concerns, if any
  // What the system said about the file operation that failed, when a failure came from one.
  std::optional<IoFailure> ioFailure;
  std::vector<std::string> notes;  // plain-English remarks for logs
};

struct ApplyOptions {
  // Paths committed after every other file, in this order; matched as Windows matches names
  // (PathsEqualIgnoringCase).
  std::vector<std::string> commitLast;
};

// Applies the patch data to the install directory.
Status ApplyPatchData(ReadFile& patchData, FileSystem& install, ApplyObserver& observer,
                      ApplyReport& report, const ApplyOptions& options = {});

// Phase 1 only: changes nothing, takes no lock, recovers nothing. kOk when the patch would
// apply; `report` counts what it would do.
Status CheckPatch(ReadFile& patchData, FileSystem& install, ApplyObserver& observer,
                  ApplyReport& report, const ApplyOptions& options = {});

// Finishes or undoes the run recorded in the install directory's journal, if there is one.
// The caller holds the lock. kOk also when there is no journal.
Status RecoverInterruptedRun(FileSystem& install, ApplyReport& report);

// What the checks of the patch data found: the checks every apply makes first, before it looks
// at the install directory (header, manifest, the hash of all the data).
struct PatchDataCheck {
  Status status = Status::kOk;  // the status ApplyPatchData would fail with
  std::string part;             // the part at fault: "header", "manifest" or "data"
};

// Runs the container checks of ApplyPatchData on patch data alone, for tools that must not ship
// data the library would refuse.
PatchDataCheck VerifyPatchData(ReadFile& patchData);

// For the builder: plans the patch against an old tree as the applier would (every file
// must have a recipe whose source is there), rebuilds every new content from it without
// writing anything and compares its hash with the manifest (and checks the data hash).
Status CheckReconstruction(ReadFile& patchData, FileSystem& oldTree,
                           const std::function<bool(uint64_t bytes)>& onBytes);

}  // namespace tilv2
