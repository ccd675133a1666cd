// tilv2patch build [--old DIR[=NAME]]... [OLD_DIR] NEW_DIR -o PATCH: diff every old build tree
// against the new one into one patch, then check that the written patch rebuilds every new
// file from each old tree before reporting success.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "build_inputs.h"
#include "build_name.h"
#include "build_report.h"
#include "build_request.h"
#include "cli.h"
#include "engine/apply/patch_apply.h"
#include "engine/builder/patch_build.h"
#include "engine/scan/tree_scan.h"
#include "native_files.h"
#include "out_of_memory.h"
#include "output_guard.h"
#include "path_glob.h"
#include "progress_line.h"
#include "standard_output.h"
#include "stop_request.h"
#include "tool_messages.h"

namespace tilv2::cli {
namespace {

// A whole of 0 gives 0.00% and no division by zero; 25 of 200 gives 12.50%.
std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
  return text;
}

// The compressed blocks wait in a file beside the output until the manifest is known.
class FileBlockSpill final : public BlockSpill {
 public:
  FileBlockSpill(std::string path, std::shared_ptr<IoFailureLog> failures)
      : path_(std::move(path)), failures_(std::move(failures)) {}
  ~FileBlockSpill() override {
    writer_.reset();
    reader_.reset();
    std::remove(path_.c_str());
  }
  Status Open() {
    Result<std::unique_ptr<WriteFile>> file = CreateNative(path_, failures_);
    if (!file.ok()) return file.status();
    writer_ = std::move(*file);
    return Status::kOk;
  }
  Status Append(ByteView bytes) override {
    return writer_ ? writer_->Write(bytes) : Status::kIoError;
  }
  Result<ReadFile*> ReadBack() override {
    if (!reader_) {
      if (!writer_) return Status::kIoError;
      if (Status s = writer_->Close(); s != Status::kOk) return s;
      writer_.reset();
      Result<std::unique_ptr<ReadFile>> file = OpenNativeRead(path_, failures_);
      if (!file.ok()) return file.status();
      reader_ = std::move(*file);
    }
    return reader_.get();
  }

 private:
  std::string path_;
  std::shared_ptr<IoFailureLog> failures_;
  std::unique_ptr<WriteFile> writer_;
  std::unique_ptr<ReadFile> reader_;
};

// The name of the folder a tree argument names, as spelled ("old/", "./old", "." and "..": the
// folder itself, not an empty or dotted last component; links are not followed).
std::string FolderNameOf(const std::string& directory) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(NativePath(directory), error);
  if (error) path = NativePath(directory);
  path = path.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // "old/": the name is that of "old"
  const std::string name = PathText(path.filename());
  return name.empty() ? directory : name;  // the root has no name of its own
}

std::string BuildNameOf(const TreeArgument& tree, const ScannedTree& scanned) {
  if (!tree.name.empty()) return tree.name;
  for (const TreeFile& file : scanned.snapshot.files) {
    if (file.path != kGameExecutable) continue;
    std::string reason;  // a file that cannot be read fails the build itself, naming why
    Result<ContentView> content = file.Load(reason);
    if (!content.ok()) break;
    if (std::string version = ProductVersionOf(content->bytes); !version.empty()) return version;
  }
  return FolderNameOf(tree.directory);
}

// What --exclude left out of one tree.
struct Excluded {
  uint64_t files = 0, directories = 0;
};

// "a, b, c and 4 more": at most `shown` of the paths.
std::string ListOf(const std::vector<std::string>& paths, size_t shown = 5) {
  std::string text;
  for (size_t i = 0; i < paths.size() && i < shown; ++i) text += (i ? ", " : "") + paths[i];
  if (paths.size() > shown) text += " and " + std::to_string(paths.size() - shown) + " more";
  return text;
}

int Refuse(std::ostream& err, const std::string& reason, int code) {
  err << "tilv2patch build: " << reason << "\n";
  return code;
}

}  // namespace

namespace {

// A stop request heard: what is left as it was.
int Stopped(const BuildRequest& request, std::ostream& stream) {
  const std::string left =
      "no patch was written; " +
      (request.toStandardOutput ? std::string("nothing went to standard output") : request.output) +
      " and the trees are as they were";
  stream << StoppedMessage("build", left);
  return kExitFailed;
}

// The trees read and what is written, and where the patch is made before it is verified.
struct BuildFiles {
  std::vector<TreeArgument> trees;  // the old trees, then the new one
  std::vector<GuardedInput> inputs;
  std::string target, partial, blocks;
  std::vector<WrittenFile> written;
};

// Before any work: nothing written may land on what is read. With -o -, the patch waits in
// `temporary` until it is verified. kExitOk, or the exit code of a refusal (written to `err`).
int GuardBuildFiles(const BuildRequest& request, TemporaryDirectory& temporary, BuildFiles& files,
                    std::ostream& err) {
  const bool toStandardOutput = request.toStandardOutput;
  std::string problem;
  files.trees = request.oldTrees;
  files.trees.push_back(request.newTree);
  std::vector<GuardedInput>& inputs = files.inputs;
  for (size_t i = 0; i < files.trees.size(); ++i) {
    inputs.push_back({files.trees[i].directory,
                      i + 1 == files.trees.size() ? "the new tree" : "the old tree", true});
  }
  if (std::string refused = CheckDistinctTrees(inputs); !refused.empty()) {
    return Refuse(err, refused, kExitUsage);
  }
  if (toStandardOutput) {
    const std::vector<WrittenFile> directory = {
        {PathText(NativePath(TemporaryDirectory::Base()) / "tilv2patch"),
         "the temporary directory"}};
    if (std::string refused = CheckWrittenFiles(directory, inputs); !refused.empty()) {
      return Refuse(err, refused + " (TMPDIR names it)", kExitUsage);
    }
  }
  if (toStandardOutput && !temporary.Create(problem)) {
    return Refuse(err, "-o -: " + problem, kExitFailed);
  }
  files.target = toStandardOutput ? temporary.File("patch.tlp") : request.output;
  files.partial = files.target + ".partial";
  files.blocks = files.target + ".blocks.partial";
  files.written = {{files.target, toStandardOutput ? "the temporary file" : "the output"},
                   {files.partial, toStandardOutput ? "the temporary file" : "the partial output"},
                   {files.blocks, toStandardOutput ? "the temporary file" : "the partial output"}};
  if (std::string refused = CheckWrittenFiles(files.written, inputs); !refused.empty()) {
    return Refuse(err, refused, kExitUsage);
  }
  if (std::string refused =
          toStandardOutput ? "" : CheckOutputIsFree(request.output, request.force);
      !refused.empty()) {
    return Refuse(err, refused, kExitUsage);
  }
  return kExitOk;
}

// The trees as read, and the builds they are.
struct ScannedBuilds {
  std::vector<ScannedTree> scanned;  // the old trees, then the new one
  std::vector<Excluded> excluded;    // what --exclude left out of each
  std::vector<OldBuild> oldBuilds;
  OldBuild newBuild;
  std::vector<std::string> names;  // every build's, the new one last
};

// Reads every tree (warning of files named like the tool's outputs) and names its build; refuses
// a tree the outputs are linked into, two builds of one name and, unless asked, an old tree that
// holds the new build. The excludes count what they match. kExitOk, or the exit code of a failure
// (written to `err`).
int ScanBuilds(BuildRequest& request, const BuildFiles& files, ScannedBuilds& builds,
               std::ostream& err) {
  const std::vector<TreeArgument>& trees = files.trees;
  std::string problem;
  builds.excluded.resize(trees.size());
  for (size_t i = 0; i < trees.size(); ++i) {
    const ScanSkip skip = [&](std::string_view path, bool directory) {
      if (!request.excludes.Matches(path)) return false;
      ++(directory ? builds.excluded[i].directories : builds.excluded[i].files);
      return true;
    };
    Result<ScannedTree> read =
        ScanTree(trees[i].directory, problem, request.excludes.empty() ? ScanSkip() : skip);
    if (!read.ok()) {
      // A directory that cannot be listed is named by the scan with the system's reason.
      err << "tilv2patch build: "
          << (problem.starts_with("cannot read ") ? "" : "cannot read " + trees[i].directory + ": ")
          << problem << "\n";
      return kExitFailed;
    }
    std::vector<std::string> paths;
    for (const TreeFile& file : read->snapshot.files) paths.push_back(file.path);
    if (std::string refused = CheckNotLinkedInto(files.written, files.inputs[i], paths);
        !refused.empty()) {
      return Refuse(err, refused, kExitUsage);
    }
    if (const std::vector<std::string> found = OutputLikeFiles(read->snapshot); !found.empty()) {
      err << "warning: " << files.inputs[i].role << " " << trees[i].directory << " holds "
          << found.size() << (found.size() == 1 ? " file" : " files")
          << " named like what tilv2patch writes (*.tlp, *.patch, *.partial), which the patch "
             "would carry as game content: "
          << ListOf(found) << " (--exclude leaves files out)\n";
    }
    builds.scanned.push_back(std::move(*read));
    if (StopRequested()) return Stopped(request, err);
  }
  for (const std::string& pattern : request.excludes.Unused()) {
    err << "warning: --exclude " << pattern << " matches nothing in any tree\n";
  }
  const std::vector<TreeArgument>& oldTrees = request.oldTrees;
  const std::vector<ScannedTree>& scanned = builds.scanned;
  std::vector<std::string> directories;
  for (size_t i = 0; i < oldTrees.size(); ++i) {
    builds.oldBuilds.push_back({BuildNameOf(oldTrees[i], scanned[i]), scanned[i].snapshot});
    builds.names.push_back(builds.oldBuilds.back().name);
    directories.push_back(oldTrees[i].directory);
  }
  builds.newBuild = {BuildNameOf(request.newTree, scanned.back()), scanned.back().snapshot};
  const OldBuild& newBuild = builds.newBuild;
  builds.names.push_back(newBuild.name);
  directories.push_back(request.newTree.directory);
  if (std::string refused = CheckDistinctNames(builds.names, directories); !refused.empty()) {
    return Refuse(err, refused, kExitUsage);
  }
  for (size_t i = 0; i < builds.oldBuilds.size() && !request.allowEmpty; ++i) {
    if (SameContent(builds.oldBuilds[i].tree, newBuild.tree)) {
      return Refuse(err,
                    "the old tree " + oldTrees[i].directory + " holds the same " +
                        std::to_string(newBuild.tree.files.size()) + " files as the new tree " +
                        request.newTree.directory +
                        ", byte for byte: the patch would change nothing for it (give "
                        "--allow-empty to build it anyway)",
                    kExitFailed);
    }
  }
  return kExitOk;
}

// Builds the patch into files.partial (its blocks spilled to files.blocks), flushed and closed.
// kExitOk, or the exit code of a failure or a stop (written to `err`; the partial file gone).
int WritePatch(const BuildRequest& request, const BuildFiles& files, const ScannedBuilds& builds,
               const std::shared_ptr<IoFailureLog>& failureLog, ProgressLine& line,
               BuildSummary& summary, std::ostream& err) {
  const IoFailureLog& outputFailures = *failureLog;
  const std::string& partial = files.partial;
  // Written under a temporary name and renamed once verified: PATCH is never half-made. A
  // partial file left by an earlier run is removed first, so that no write goes through a
  // link it might be.
  std::error_code ignored;
  std::filesystem::remove(NativePath(partial), ignored);
  std::filesystem::remove(NativePath(files.blocks), ignored);
  Result<std::unique_ptr<WriteFile>> file = CreateNative(partial, failureLog);
  FileBlockSpill spill(files.blocks, failureLog);
  if (!file.ok()) {
    err << "tilv2patch build: cannot create " << partial << ": "
        << SystemReason(outputFailures, file.status()) << "\n";
    return kExitFailed;
  }
  if (const Status opened = spill.Open(); opened != Status::kOk) {
    err << "tilv2patch build: cannot create " << files.blocks << ": "
        << SystemReason(outputFailures, opened) << "\n";
    return kExitFailed;
  }
  (*file)->FlushBehind();  // a patch may be large: its flush then waits only for the end
  bool started = false;
  auto progress = [&](std::string_view path, uint64_t done, uint64_t total) {
    if (!started) line.Stage("building", total);
    started = true;
    line.Update(path, done);
  };
  std::string problem;
  Status status = BuildPatch(builds.oldBuilds, builds.newBuild, request.options, spill, **file,
                             summary, problem, progress);
  line.Finish();
  if (status == Status::kOk) status = (*file)->Flush();
  if (status == Status::kOk) status = (*file)->Close();
  if (status == Status::kOk && StopRequested()) status = Status::kStopped;
  if (status != Status::kOk) {
    file->reset();  // closed before it is removed (Windows removes no open file)
    std::filesystem::remove(NativePath(partial), ignored);
    if (status == Status::kStopped) return Stopped(request, err);
    // The builder's own words say what is wrong where it has them; the status's generic
    // description only where it has none.
    err << "tilv2patch build: " << (problem.empty() ? StatusDescription(status) : problem)
        << ReasonSuffix(outputFailures, status) << " (" << StatusName(status) << ")\n";
    return kExitFailed;
  }
  return kExitOk;
}

// Test-applies the written patch: every old tree, as the applier would see it, rebuilds every
// new file. Then the patch takes its place (files.target). kExitOk, or the exit code of a
// failure or a stop (written to `err`; the partial file gone).
int VerifyPatch(const BuildRequest& request, const BuildFiles& files, ProgressLine& line,
                std::ostream& err) {
  const std::string& partial = files.partial;
  std::string problem;
  Result<std::unique_ptr<ReadFile>> writtenPatch = OpenNativeRead(partial);
  Status status = writtenPatch.ok() ? Status::kOk : writtenPatch.status();
  for (size_t i = 0; i < request.oldTrees.size() && status == Status::kOk; ++i) {
    const std::string& directory = request.oldTrees[i].directory;
    // A stage of the progress: shown and left out with the progress line.
    if (request.shown.progress) {
      err << "verifying: rebuilding every new file from " << directory << "\n";
    }
    NativeFileSystem oldFiles(directory);
    line.Stage("verifying", 0);  // the bytes rebuilt: the changed files only
    uint64_t rebuilt = 0;
    status = CheckReconstruction(**writtenPatch, oldFiles, [&](uint64_t bytes) {
      line.Update(directory, rebuilt += bytes);
      return !StopRequested();
    });
    line.Finish();
    if (status != Status::kOk) problem = directory + ReasonSuffix(oldFiles.Failures(), status);
  }
  if (writtenPatch.ok()) writtenPatch->reset();  // Windows renames no open file
  if (status == Status::kOk && StopRequested()) status = Status::kStopped;
  if (status == Status::kOk) status = ReplaceNative(partial, files.target);
  std::error_code ignored;
  if (status == Status::kStopped) {
    std::filesystem::remove(NativePath(partial), ignored);
    return Stopped(request, err);
  }
  if (status != Status::kOk) {
    err << "tilv2patch build: the written patch does not rebuild the new tree"
        << (problem.empty() ? "" : " from " + problem) << ": " << StatusDescription(status) << "\n";
    std::filesystem::remove(NativePath(partial), ignored);
    return kExitFailed;
  }
  return kExitOk;
}

// The summary of a build that succeeded, for a person.
void ReportBuild(const BuildRequest& request, const BuildFiles& files, const ScannedBuilds& builds,
                 const BuildSummary& summary, std::ostream& report) {
  report << "builds: " << builds.newBuild.name << " from";
  for (size_t i = 0; i < builds.oldBuilds.size(); ++i) {
    report << (i ? ", " : " ") << builds.oldBuilds[i].name;
  }
  report << "\nfiles: " << summary.changed << " changed (" << summary.deltas << " deltas, "
         << summary.copies << " copies, " << summary.wholes << " whole), " << summary.unchanged
         << " unchanged, " << summary.deleted << " deleted\n"
         << "directories: " << summary.directoriesCreated << " created, "
         << summary.directoriesRemoved << " removed\n";
  if (!request.excludes.empty()) {
    report << "excluded:";
    for (size_t i = 0; i < files.trees.size(); ++i) {
      report << (i ? "; " : " ") << builds.excluded[i].files
             << (builds.excluded[i].files == 1 ? " file, " : " files, ")
             << builds.excluded[i].directories
             << (builds.excluded[i].directories == 1 ? " directory" : " directories") << " from "
             << builds.names[i];
    }
    report << "\n";
  }
  if (summary.fallbackFiles) {
    report << "fallback: " << summary.fallbackFiles << " files carry their whole content, about "
           << summary.fallbackBytes << " bytes more than their deltas\n";
  }
  report << "bytes: old " << summary.oldBytes << " (all old builds), new " << summary.newBytes
         << ", patch " << summary.patchBytes << " ("
         << Percent(summary.patchBytes, summary.newBytes) << " of new)\n"
         << "verified: the patch rebuilds every new file from each old build\n"
         << "wrote " << (request.toStandardOutput ? "the patch to standard output" : request.output)
         << "\n";
}

// The same as JSON (build --json): read back from the patch written.
int ReportBuildJson(const BuildRequest& request, const ScannedBuilds& builds,
                    const BuildSummary& summary, const std::shared_ptr<IoFailureLog>& failureLog,
                    std::chrono::steady_clock::time_point startTime, std::ostream& out,
                    std::ostream& err) {
  const IoFailureLog& outputFailures = *failureLog;
  std::vector<BuildTreeReport> oldReports;
  for (size_t i = 0; i < request.oldTrees.size(); ++i) {
    oldReports.push_back({builds.oldBuilds[i].name, request.oldTrees[i].directory,
                          &builds.oldBuilds[i].tree, builds.excluded[i].files,
                          builds.excluded[i].directories});
  }
  Result<std::unique_ptr<ReadFile>> patch = OpenNativeRead(request.output, failureLog);
  Status status = patch.ok() ? Status::kOk : patch.status();
  if (status == Status::kOk) {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - startTime;
    status = WriteBuildJson(oldReports,
                            {builds.newBuild.name, request.newTree.directory, &builds.newBuild.tree,
                             builds.excluded.back().files, builds.excluded.back().directories},
                            summary, **patch, request.output, request.excludes.Patterns(),
                            seconds.count(), out);
  }
  if (status != Status::kOk) {
    err << "tilv2patch build: wrote " << request.output
        << " but cannot read it back: " << SystemReason(outputFailures, status) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

// The build command's steps in order; each says why it stops, and the first that does ends the
// run with its exit code.
int BuildPatchFiles(Arguments args, bool asJson, std::ostream& out, std::ostream& err) {
  const auto startTime = std::chrono::steady_clock::now();
  BuildRequest request;
  if (int code = ParseBuildRequest(args, asJson, out, err, request); code != kExitOk) return code;
  TemporaryDirectory temporary;  // with -o -, where the patch waits until it is verified
  BuildFiles files;
  if (int code = GuardBuildFiles(request, temporary, files, err); code != kExitOk) return code;
  const PartialOutputs partials({NativePath(files.partial), NativePath(files.blocks)});
  ScannedBuilds builds;
  {
    const Doing doing("reading the trees");
    if (int code = ScanBuilds(request, files, builds, err); code != kExitOk) return code;
  }

  auto outputFailures = std::make_shared<IoFailureLog>();
  ProgressLine line(err, IsTerminal(err), ProgressLine::Clock::now, TerminalColumns,
                    request.shown.progress);
  BuildSummary summary;
  {
    const Doing doing("building the patch");
    if (int code = WritePatch(request, files, builds, outputFailures, line, summary, err);
        code != kExitOk) {
      return code;
    }
  }
  {
    const Doing doing("verifying the patch");
    if (int code = VerifyPatch(request, files, line, err); code != kExitOk) return code;
  }

  std::string problem;
  if (request.toStandardOutput && !CopyFileToStream(files.target, out, problem)) {
    return Refuse(err, "cannot write the patch to standard output: " + problem, kExitFailed);
  }
  if (asJson) return ReportBuildJson(request, builds, summary, outputFailures, startTime, out, err);
  if (!request.shown.quiet) {
    ReportBuild(request, files, builds, summary, request.toStandardOutput ? err : out);
  }
  return kExitOk;
}

}  // namespace

int RunBuild(Arguments args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> rest(args.begin(), args.end());
  const auto jsonFlag = std::find(rest.begin(), rest.end(), "--json");
  if (jsonFlag == rest.end()) return BuildPatchFiles(args, false, out, err);
  rest.erase(jsonFlag);
  // With --json, a failure is a JSON object too, so a pipeline always parses.
  ErrorCapture capture(err);
  const int code = BuildPatchFiles(rest, true, out, capture);
  if (code != kExitOk) WriteBuildFailureJson(capture.LastMessage(), out);
  return code;
}

}  // namespace tilv2::cli
