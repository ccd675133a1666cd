// Checks of the scanned build trees (see build_inputs.h).
#include "build_inputs.h"

#include <algorithm>

#include "path_glob.h"

namespace tilv2::cli {

bool SameContent(const TreeSnapshot& a, const TreeSnapshot& b) {
  if (a.directories != b.directories || a.files.size() != b.files.size()) return false;
  // Paths and sizes of all files first: most trees that differ are told apart without
  // reading a byte.
  for (size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].path != b.files[i].path || a.files[i].size != b.files[i].size) return false;
  }
  // Then the bytes, one pair of files held at a time. A file that cannot be read is not
  // known to be the same; the build itself then names it and why.
  for (size_t i = 0; i < a.files.size(); ++i) {
    std::string reason;
    Result<ContentView> left = a.files[i].Load(reason);
    if (!left.ok()) return false;
    Result<ContentView> right = b.files[i].Load(reason);
    if (!right.ok() || !std::equal(left->bytes.begin(), left->bytes.end(), right->bytes.begin(),
                                   right->bytes.end())) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> OutputLikeFiles(const TreeSnapshot& tree) {
  std::vector<std::string> found;
  for (const TreeFile& file : tree.files) {
    if (std::any_of(std::begin(kOutputLikeNames), std::end(kOutputLikeNames),
                    [&](std::string_view pattern) { return GlobMatches(pattern, file.path); })) {
      found.push_back(file.path);
    }
  }
  return found;
}

std::string CheckDistinctNames(std::span<const std::string> names,
                               std::span<const std::string> directories) {
  const size_t last = names.size() - 1;
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] != names[j]) continue;
      const std::string second = j == last ? "the new build " : "the old build ";
      return "the old build " + directories[i] + " and " + second + directories[j] +
             " are both named '" + names[i] +
             "'; name them apart with --old DIR=NAME, --old-name NAME or --new-name NAME";
    }
  }
  return {};
}

}  // namespace tilv2::cli
