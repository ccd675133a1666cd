// Output and input paths compared by identity (see output_guard.h).
#include "output_guard.h"

#include <filesystem>

#include "native_files.h"

namespace tilv2::cli {
namespace {

namespace fs = std::filesystem;

// One file or directory under two names (links, "..", case): what the file system says.
bool SameEntry(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

fs::path Resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : resolved;
}

// Where a written name lands: its directory resolved and its own name, and, when the name is
// a link, where that leads (a writer that followed it would write there).
std::vector<fs::path> Landings(const std::string& name) {
  const fs::path given = NativePath(name);
  std::error_code error;
  fs::path absolute = fs::absolute(given, error);
  if (error) absolute = given;
  const fs::path file = absolute.filename();
  if (file.empty() || file == "." || file == "..") return {Resolved(absolute)};
  std::vector<fs::path> places = {Resolved(absolute.parent_path()) / file};
  if (fs::is_symlink(fs::symlink_status(absolute, error))) places.push_back(Resolved(absolute));
  return places;
}

// True when `place` is `tree` or lies below it: each of its directories is compared with the
// tree by identity, so a tree reached through a link or a bind mount is found as well.
bool IsOrLiesInside(fs::path place, const fs::path& tree) {
  while (true) {
    if (SameEntry(place, tree)) return true;
    if (!place.has_relative_path()) return false;
    place = place.parent_path();
  }
}

std::string Named(const std::string& role, const std::string& path) { return role + " " + path; }

}  // namespace

std::string CheckWrittenFiles(std::span<const WrittenFile> written,
                              std::span<const GuardedInput> inputs) {
  for (const WrittenFile& file : written) {
    for (const fs::path& place : Landings(file.path)) {
      for (const GuardedInput& input : inputs) {
        const fs::path inputPath = NativePath(input.path);
        if (SameEntry(place, inputPath)) {
          return Named(file.role, file.path) + " is " + Named(input.role, input.path) +
                 (input.tree ? "; name a file outside every input tree"
                             : "; writing it would destroy that input: name another file");
        }
        if (input.tree && IsOrLiesInside(place.parent_path(), inputPath)) {
          return Named(file.role, file.path) + " lies inside " + Named(input.role, input.path) +
                 ": it would replace a file of that tree or be read as part of it; write it "
                 "outside every input tree";
        }
      }
    }
  }
  return {};
}

std::string CheckOutputIsFree(const std::string& output, bool force) {
  const fs::path path = NativePath(output);
  std::error_code error;
  if (fs::is_directory(fs::status(path, error))) {
    return "the output " + output + " is a directory; name the file to write inside it";
  }
  if (!force && fs::symlink_status(path, error).type() != fs::file_type::not_found && !error) {
    return "the output " + output + " exists already; give --force to replace it";
  }
  return {};
}

std::string CheckDistinctTrees(std::span<const GuardedInput> trees) {
  for (size_t i = 0; i < trees.size(); ++i) {
    for (size_t j = i + 1; j < trees.size(); ++j) {
      const GuardedInput& first = trees[i];
      const GuardedInput& second = trees[j];
      const fs::path a = NativePath(first.path), b = NativePath(second.path);
      if (SameEntry(a, b)) {
        return Named(second.role, second.path) + " is the same directory as " +
               Named(first.role, first.path) + "; give each build once";
      }
      for (const auto& [inner, outer] : {std::pair(&second, &first), std::pair(&first, &second)}) {
        const fs::path innerPath = NativePath(inner->path), outerPath = NativePath(outer->path);
        if (fs::is_directory(innerPath) && IsOrLiesInside(Resolved(innerPath), outerPath)) {
          return Named(inner->role, inner->path) + " lies inside " +
                 Named(outer->role, outer->path) + "; its files would be read as part of both";
        }
      }
    }
  }
  return {};
}

std::string CheckNotLinkedInto(std::span<const WrittenFile> written, const GuardedInput& root,
                               std::span<const std::string> files) {
  for (const WrittenFile& file : written) {
    const fs::path path = NativePath(file.path);
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error)) ||
        fs::hard_link_count(path, error) < 2 || error) {
      continue;
    }
    for (const std::string& relative : files) {
      if (SameEntry(NativePath(root.path) / NativePath(relative), path)) {
        return Named(file.role, file.path) + " is another name (a hard link) of " + relative +
               " in " + Named(root.role, root.path) + "; name another file";
      }
    }
  }
  return {};
}

std::string CheckPatchIsNotChanged(const std::string& patch, const std::string& directory,
                                   const Manifest& manifest) {
  const fs::path patchPath = NativePath(patch), root = NativePath(directory);
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.op != Operation::kFile && entry.op != Operation::kDeleteFile) continue;
    if (SameEntry(root / NativePath(entry.path), patchPath)) {
      return "the patch " + patch + " is " + entry.path + " in " + directory +
             ", a file the patch " + (entry.op == Operation::kFile ? "writes" : "deletes") +
             "; move the patch out of " + directory + " first";
    }
  }
  return {};
}

}  // namespace tilv2::cli
