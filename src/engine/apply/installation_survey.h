// How far a directory is an installation of a build the patch knows: for a diagnosis when a
// patch does not fit (the release tool's check and apply), never part of an apply's decisions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/format/patch_format.h"

namespace tilv2 {

// A file the patch reads that holds none of the contents the patch knows at its path.
struct DifferingFile {
  std::string path;
  std::string found;  // "missing", "other content", "not a file", "cannot be read"
};

struct InstallationSurvey {
  // The files of the old builds the patch reads: those it patches, replaces or deletes, and
  // the sources of its copies and deltas.
  uint64_t filesRead = 0;
  // Of those, the files that hold an old build's content or already the new one.
  uint64_t filesMatching = 0;
  std::vector<DifferingFile> differing;  // the others, in manifest order
  // The directory holds the new build already: every file the patch makes holds its new
  // content and every file it deletes is gone. (Never for a patch that makes no file.)
  bool holdsNewBuild = false;
};

// Looks at every file the patch reads, then at every file it makes until one does not hold its
// new content: only a file whose size is one the patch knows at its path is hashed, each once.
// `onBytes` (may be empty) is told the bytes hashed; its false stops the survey with kStopped.
Result<InstallationSurvey> SurveyInstallation(const Manifest& manifest, FileSystem& fs,
                                              const std::function<bool(uint64_t)>& onBytes = {});

}  // namespace tilv2
