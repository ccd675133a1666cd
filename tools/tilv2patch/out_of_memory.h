// Running out of memory ends a command as every other failure does: one line naming the
// command, "not enough memory" and what it was doing, exit code 1, and its partial outputs
// removed. On the command's own thread the allocation's std::bad_alloc (or a thread that cannot
// be started for want of memory) unwinds to Run, which writes the line; one thrown on a worker
// thread ends the process through the terminate handler, which removes the partial outputs
// still registered and writes the same line.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tilv2::cli {

// What the command is doing for as long as it lives ("reading the trees"), and optionally what
// a failure there leaves behind, asked only when memory runs out (a sentence, or ""). Scopes
// nest; the innermost one is named.
class Doing {
 public:
  explicit Doing(std::string what, std::function<std::string()> aftermath = {});
  ~Doing();
  Doing(const Doing&) = delete;
  Doing& operator=(const Doing&) = delete;

 private:
  // " while WHAT; AFTERMATH", or "" when it cannot be had.
  std::string Said() const noexcept;

  Doing* outer_;
  std::string what_;
  std::function<std::string()> aftermath_;
  int exceptions_;  // uncaught when it was made
  friend std::string OutOfMemoryLine(std::string_view command, std::string_view lacking);
};

// Files a command writes before its output is complete: removed when the scope is left by an
// exception, or by the terminate handler, while they are registered here. The command's own
// failure paths remove them as before.
class PartialOutputs {
 public:
  explicit PartialOutputs(std::vector<std::filesystem::path> paths);
  ~PartialOutputs();
  PartialOutputs(const PartialOutputs&) = delete;
  PartialOutputs& operator=(const PartialOutputs&) = delete;
  void Remove() const;

 private:
  std::vector<std::filesystem::path> paths_;
  int exceptions_;  // uncaught when it was made
};

// "tilv2patch NAME: not enough memory while WHAT; AFTERMATH\n": the innermost scope alive, or
// once the exception has unwound them all, the innermost one it left.
// `lacking` says what the memory was wanted for, when that is known (" to start a thread").
std::string OutOfMemoryLine(std::string_view command, std::string_view lacking = {});

// Writes the line to `err` (and with `asJson` the failure object to `out`): kExitFailed.
int EndOutOfMemory(std::string_view command, bool asJson, std::ostream& out, std::ostream& err,
                   std::string_view lacking = {});

// Whether a failure to start a thread (std::system_error from std::thread) is the system
// running out of memory or of threads for it, as it is when the data segment is full.
bool IsThreadStartOutOfMemory(const std::system_error& error);
inline constexpr std::string_view kLackingThread = " to start a thread";

// For main: a std::bad_alloc no thread caught ends the process with the line, after the
// partial outputs are removed, and exit code 1 in place of an abort. The command named is the
// one Run is running.
void HandleOutOfMemoryOnEveryThread();
// Set by Run: the command that is running, whether it writes JSON.
void SetRunningCommand(std::string_view command, bool asJson);

}  // namespace tilv2::cli
