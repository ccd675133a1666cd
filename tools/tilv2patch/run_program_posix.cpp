// RunProgram with posix_spawnp; the child's output goes to an unlinked temporary file, so a
// program that prints a lot cannot block on a full pipe. The child runs in a new session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "run_program.h"
#include "stop_request.h"

// Runs a command to completion and hands back its exit code together with stdout and stderr,
// merged in the order they were written. The steps depend on one another: the temporary file is
// created and unlinked, the child is spawned with it as descriptors 1 and 2, waitpid reaps the
// child, and after that the file is read from its start. A nonzero exit code still counts as a
// result; failures to start, wait or exit normally return nullopt with the reason in problem.
extern char** environ;

namespace tilv2::cli {
namespace {

// Closes the descriptor when the scope ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

std::optional<ProgramRun> RunProgram(std::span<const std::string> command, std::string& problem) {
  if (command.empty()) {
    problem = "no program named";
    return std::nullopt;
  }
  std::string pattern = TemporaryDirectory() + "/tilv2patch-output-XXXXXX";
  const FileDescriptor output(mkstemp(pattern.data()));
  if (output.get() < 0) {
    problem = "cannot create a temporary file for its output: " + std::string(strerror(errno));
    return std::nullopt;
  }
  unlink(pattern.c_str());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 2);
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // A session of its own: the program has no controlling terminal, so it cannot ask the user
  // anything behind the tool's back (OpenSSL's pass phrase prompt opens /dev/tty).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    problem = "cannot start " + command[0] + ": " + strerror(spawned);
    return std::nullopt;
  }
  // Polled, so that a stop request is seen whenever it came (a signal also cuts the pause
  // short): the child, which a SIGTERM or a SIGHUP sent to this process alone does not reach,
  // is then ended and waited for.
  int status = 0;
  bool ended = false;
  for (;;) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) break;
    if (got < 0 && errno != EINTR) {
      problem = "cannot wait for " + command[0] + ": " + strerror(errno);
      return std::nullopt;
    }
    if (StopRequested() && !ended) {
      kill(child, SIGTERM);
      ended = true;
    }
    const timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  if (StopRequested()) {
    problem = command[0] + " was stopped on request";
    return std::nullopt;
  }

  ProgramRun run;
  char chunk[4096];
  lseek(output.get(), 0, SEEK_SET);
  for (ssize_t got; (got = read(output.get(), chunk, sizeof chunk)) > 0;) {
    run.output.append(chunk, size_t(got));
  }
  if (!WIFEXITED(status)) {
    problem = command[0] + " was ended by signal " + std::to_string(WTERMSIG(status));
    return std::nullopt;
  }
  run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace tilv2::cli
