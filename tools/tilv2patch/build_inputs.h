// Checks of the trees given to `tilv2patch build` once they are scanned: an old tree that
// holds the new build already, two builds under one name, and files that look like what this
// tool writes (a patch or a partial output left in a build tree would be shipped as game
// content).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/builder/patch_build.h"

namespace tilv2::cli {

// True when both trees hold the same directories and the same files with the same bytes.
bool SameContent(const TreeSnapshot& a, const TreeSnapshot& b);

// The names of files this tool writes: patches (*.tlp, *.patch) and what it leaves while it
// works (*.partial).
inline constexpr std::string_view kOutputLikeNames[] = {"*.tlp", "*.patch", "*.partial"};

// The files of `tree` whose name matches one of kOutputLikeNames.
std::vector<std::string> OutputLikeFiles(const TreeSnapshot& tree);

// "" or why the names cannot tell the builds apart: two old builds, or an old build and the
// new one, under one name. `directories` are the trees as given, old ones first, then the
// new one (the last of `names`).
std::string CheckDistinctNames(std::span<const std::string> names,
                               std::span<const std::string> directories);

}  // namespace tilv2::cli
