// The outcome of 'tilv2patch build --json': the summary, the sizes of each old build and of
// each file the patch carries, and the time taken.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "engine/builder/patch_build.h"
#include "engine/common/file_system.h"

namespace tilv2::cli {

struct BuildTreeReport {
  std::string name, directory;
  const TreeSnapshot* tree;
  uint64_t excludedFiles = 0, excludedDirectories = 0;  // what --exclude left out
};

// Writes the JSON object that 'help build' describes; the per-file sizes are read back from
// the written patch. kOk, or why the patch could not be read back.
Status WriteBuildJson(const std::vector<BuildTreeReport>& oldTrees, const BuildTreeReport& newTree,
                      const BuildSummary& summary, ReadFile& patch, const std::string& output,
                      const std::vector<std::string>& excludePatterns, double seconds,
                      std::ostream& out);

// {command: "build", ok: false, error} for a failed build.
void WriteBuildFailureJson(const std::string& error, std::ostream& out);

// A stream that passes everything on to `err` and keeps the last line that begins with
// "tilv2patch" (the message of a failure), for build --json to report it too.
class ErrorCapture final : public std::ostream, private std::streambuf {
 public:
  explicit ErrorCapture(std::ostream& err);
  const std::string& LastMessage() const { return last_; }

 private:
  int overflow(int c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

  std::ostream& err_;
  std::string line_, last_;
};

}  // namespace tilv2::cli
