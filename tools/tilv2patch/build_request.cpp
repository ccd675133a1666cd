#include "build_request.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "standard_output.h"
#include "stop_request.h"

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

// DIR or DIR=NAME; a directory whose own name holds '=' is taken whole when it exists.
TreeArgument ParseTreeArgument(const std::string& text) {
  std::error_code error;
  const size_t equals = text.rfind('=');
  if (equals == std::string::npos || std::filesystem::is_directory(text, error)) return {text, {}};
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// The options that take a value, and what the value is.
constexpr std::pair<std::string_view, std::string_view> kValueOptions[] = {
    {"-o", "the file to write (PATCH, or - for standard output)"},
    {"--old", "a directory (DIR or DIR=NAME)"},
    {"--old-name", "a name"},
    {"--new-name", "a name"},
    {"--fallback", "a path"},
    {"--exclude", "a pattern"},
    {"--threads", "a number from 1 to 256"},
    {"--level", "a number from 1 to 22"},
};

}  // namespace

int ParseBuildRequest(Arguments args, bool asJson, std::ostream& out, std::ostream& err,
                      BuildRequest& request) {
  std::vector<std::string> positional;
  std::vector<TreeArgument>& oldTrees = request.oldTrees;
  std::string oldName, newName;
  BuildOptions& options = request.options;
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "-o" && hasValue) {
      request.output = args[++i];
    } else if (arg == "--old" && hasValue) {
      oldTrees.push_back(ParseTreeArgument(args[++i]));
    } else if (arg == "--old-name" && hasValue) {
      oldName = args[++i];
    } else if (arg == "--new-name" && hasValue) {
      newName = args[++i];
    } else if (arg == "--fallback" && hasValue) {
      options.fallback.push_back(args[++i]);
    } else if (arg == "--fallback-all-changed") {
      options.fallbackAllChanged = true;
    } else if (arg == "--force") {
      request.force = true;
    } else if (arg == "--allow-empty") {
      request.allowEmpty = true;
    } else if (arg == "--exclude" && hasValue) {
      if (args[i + 1].empty()) return UsageError("build", err, "--exclude takes a pattern");
      request.excludes.Add(args[++i]);
    } else if (arg == "-q" || arg == "--quiet") {
      request.shown.quiet = true;
      request.shown.progress = false;
    } else if (arg == "--no-progress") {
      request.shown.progress = false;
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
      // An option that takes a value, given last without it, is named as such.
      for (const auto& [name, value] : kValueOptions) {
        if (arg == name) return UsageError("build", err, arg + " takes " + std::string(value));
      }
      return UsageError("build", err, "unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  // OLD_DIR NEW_DIR, or only NEW_DIR when every old tree comes with --old.
  if (positional.size() == 2) {
    oldTrees.insert(oldTrees.begin(), {positional[0], oldName});
  } else if (!oldName.empty()) {
    return UsageError("build", err, "--old-name names the OLD_DIR argument");
  }
  if (positional.size() > 2) {
    return UsageError("build", err,
                      "more trees than OLD_DIR and NEW_DIR: give each further "
                      "old tree with --old DIR");
  }
  if (positional.empty() || oldTrees.empty()) {
    return UsageError("build", err, "give an old tree (OLD_DIR or --old DIR) and NEW_DIR");
  }
  if (request.output.empty()) {
    return UsageError("build", err, "give the file to write with -o PATCH");
  }
  request.newTree = {positional.back(), newName};
  request.toStandardOutput = request.output == kStandardOutputName;
  if (request.toStandardOutput && asJson) {
    return UsageError("build", err, "--json and -o - would both write to standard output");
  }
  if (request.toStandardOutput && IsTerminal(out)) {
    return UsageError("build", err,
                      "-o - writes the patch to standard output, which is a terminal here; "
                      "redirect it to a file or a pipe");
  }
  options.stop = &StopFlag();
  return kExitOk;
}

}  // namespace tilv2::cli
