// tilv2patch build OLD_DIR NEW_DIR -o PATCH: diff two build trees into patch data, then check
// that the written patch rebuilds every new file from OLD_DIR before reporting success.
#include <cstdio>
#include <thread>

#include "builder/patch_build.h"
#include "builder/tree_scan.h"
#include "cli.h"
#include "patch_apply.h"
#include "native_files.h"

namespace tilv2::cli {
namespace {

bool ParseCount(const std::string& text, unsigned low, unsigned high, unsigned& value) {
  if (text.empty() || text.size() > 4) return false;
  unsigned parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + unsigned(c - '0');
  }
  if (parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
  return text;
}

}  // namespace

int RunBuild(Arguments args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> positional;
  std::string output;
  BuildOptions options;
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "-o" && hasValue) {
      output = args[++i];
    } else if (arg == "--threads" && hasValue) {
      if (!ParseCount(args[++i], 1, 256, options.threads)) {
        return UsageError("build", err, "--threads takes a number from 1 to 256");
      }
    } else if (arg == "--level" && hasValue) {
      unsigned level = 0;
      if (!ParseCount(args[++i], 1, 22, level)) {
        return UsageError("build", err, "--level takes a number from 1 to 22");
      }
      options.level = int(level);
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError("build", err, "unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 || output.empty()) return UsageError("build", err);
  const std::string& oldDir = positional[0];
  const std::string& newDir = positional[1];

  std::string problem;
  Result<ScannedTree> oldTree = ScanTree(oldDir, problem);
  if (!oldTree.ok()) {
    err << "tilv2patch build: cannot read " << oldDir << ": " << problem << "\n";
    return kExitFailed;
  }
  Result<ScannedTree> newTree = ScanTree(newDir, problem);
  if (!newTree.ok()) {
    err << "tilv2patch build: cannot read " << newDir << ": " << problem << "\n";
    return kExitFailed;
  }

  // Written under a temporary name and renamed once verified: PATCH is never half-made.
  const std::string partial = output + ".partial";
  Result<std::unique_ptr<WriteFile>> file = CreateNative(partial);
  if (!file.ok()) {
    err << "tilv2patch build: cannot create " << partial << "\n";
    return kExitFailed;
  }
  int lastPercent = -1;
  auto progress = [&](std::string_view path, uint64_t done, uint64_t total) {
    const int percent = total ? int(done * 100 / total) : 100;
    if (percent == lastPercent) return;
    lastPercent = percent;
    err << "building [" << percent << "%] " << path << "\n";
  };
  BuildSummary summary;
  Status status =
      BuildPatch(oldTree->snapshot, newTree->snapshot, options, **file, summary, problem, progress);
  if (status == Status::kOk) status = (*file)->Flush();
  if (status == Status::kOk) status = (*file)->Close();
  if (status != Status::kOk) {
    err << "tilv2patch build: " << StatusDescription(status)
        << (problem.empty() ? "" : ": " + problem) << "\n";
    std::remove(partial.c_str());
    return kExitFailed;
  }

  err << "verifying: rebuilding every new file from " << oldDir << "\n";
  Result<std::unique_ptr<ReadFile>> written = OpenNativeRead(partial);
  NativeFileSystem oldFiles(oldDir);
  status = written.ok() ? CheckReconstruction(**written, oldFiles, {}) : written.status();
  if (written.ok()) written->reset();  // Windows renames no open file
  if (status == Status::kOk) status = ReplaceNative(partial, output);
  if (status != Status::kOk) {
    err << "tilv2patch build: the written patch does not rebuild the new tree: "
        << StatusDescription(status) << "\n";
    std::remove(partial.c_str());
    return kExitFailed;
  }
  out << "files: " << summary.added << " added, " << summary.patched << " patched, "
      << summary.replaced << " replaced, " << summary.deleted << " deleted, " << summary.unchanged
      << " unchanged\n"
      << "directories: " << summary.directoriesCreated << " created, " << summary.directoriesRemoved
      << " removed\n"
      << "bytes: old " << summary.oldBytes << ", new " << summary.newBytes << ", patch "
      << summary.patchBytes << " (" << Percent(summary.patchBytes, summary.newBytes) << " of new)\n"
      << "verified: the patch rebuilds every new file from " << oldDir << "\n"
      << "wrote " << output << "\n";
  return kExitOk;
}

}  // namespace tilv2::cli
