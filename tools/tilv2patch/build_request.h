// What 'tilv2patch build' is asked for: the trees, the output and the options, read from its
// command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "engine/builder/patch_build.h"
#include "path_glob.h"
#include "progress_line.h"

namespace tilv2::cli {

// A tree argument: DIR, or DIR=NAME for the build's name.
struct TreeArgument {
  std::string directory;
  std::string name;  // empty: named after its TLBin/tilv2.exe, or the directory
};

// What the command line asks for.
struct BuildRequest {
  std::vector<TreeArgument> oldTrees;
  TreeArgument newTree;
  std::string output;
  bool toStandardOutput = false;
  bool force = false, allowEmpty = false;
  ExcludeList excludes;
  OutputOptions shown;
  BuildOptions options;
};

// Reads the arguments into `request`: kExitOk, or the exit code of a usage error (written to
// `err`). `asJson` and `out` decide whether -o - may write to standard output.
int ParseBuildRequest(Arguments args, bool asJson, std::ostream& out, std::ostream& err,
                      BuildRequest& request);

}  // namespace tilv2::cli
