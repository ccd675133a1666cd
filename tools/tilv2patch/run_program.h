// Running another program (the Authenticode signer) from the release tool and collecting what
// it prints, so that its messages can be shown only when it fails.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tilv2::cli {

struct ProgramRun {
  int exitCode = 0;
  std::string output;  // what it wrote to its standard output and error, in order
};

// Runs command[0], looked up on PATH (on Windows only there: not in the current directory nor
// beside the tool), with the rest as its arguments, with no input and no terminal (a new
// session on POSIX, no console on Windows), and waits for it to end. Nothing when it cannot be
// started (for example, it is not installed) or when it does not end normally (a POSIX
// signal); `problem` then says why. A stop request (stop_request.h) while it runs ends it too
// (SIGTERM; TerminateProcess on Windows), and is waited for: nothing is returned and the
// program no longer runs.
std::optional<ProgramRun> RunProgram(std::span<const std::string> command, std::string& problem);

}  // namespace tilv2::cli
