// The password prompt on /dev/tty with echo off, and the private password file (mkstemp: mode
// 0600 in TMPDIR).
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "terminal_password.h"

namespace tilv2::cli {
namespace {

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void RecordStop(int signal) { stopSignal = signal; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While it lives, the stop signals only interrupt the read; the handlers the process had are
// put back afterwards, and a signal that came is raised again for them.
class StopSignalsInterrupt {
 public:
  StopSignalsInterrupt() {
    stopSignal = 0;
    struct sigaction record = {};
    record.sa_handler = RecordStop;
    sigemptyset(&record.sa_mask);
    record.sa_flags = 0;  // no SA_RESTART: read() returns EINTR
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      sigaction(kStopSignals[i], &record, &saved_[i]);
    }
  }
  StopSignalsInterrupt(const StopSignalsInterrupt&) = delete;
  StopSignalsInterrupt& operator=(const StopSignalsInterrupt&) = delete;
  ~StopSignalsInterrupt() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      sigaction(kStopSignals[i], &saved_[i], nullptr);
    }
    if (stopSignal != 0) raise(stopSignal);
  }

 private:
  struct sigaction saved_[std::size(kStopSignals)];
};

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(std::size_t(wrote));
  }
  return true;
}

}  // namespace

std::optional<Secret> AskPasswordOnTerminal(const std::string& prompt, std::string& problem) {
  if (!isatty(STDIN_FILENO)) {
    problem = "standard input is not a terminal";
    return std::nullopt;
  }
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    problem = "there is no terminal to ask on (" + std::string(strerror(errno)) + ")";
    return std::nullopt;
  }
  termios saved = {};
  if (tcgetattr(fd, &saved) != 0) {
    problem = "cannot read the terminal's settings: " + std::string(strerror(errno));
    close(fd);
    return std::nullopt;
  }
  std::string line;
  bool stopped = false, tooLong = false;
  {
    const StopSignalsInterrupt interrupt;
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    tcsetattr(fd, TCSAFLUSH, &quiet);
    WriteAll(fd, prompt);
    for (;;) {
      char c = 0;
      const ssize_t got = read(fd, &c, 1);
      if (got < 0 && errno == EINTR && stopSignal == 0) continue;
      if (got <= 0 || c == '\n') {
        stopped = got < 0;
        break;
      }
      if (line.size() == kMaxPasswordBytes) {
        tooLong = true;
        continue;  // read the rest of the line so that it does not reach the shell
      }
      line += c;
    }
    tcsetattr(fd, TCSAFLUSH, &saved);
    WriteAll(fd, "\n");
    close(fd);
  }
  Secret password(std::move(line));
  if (stopped) {
    problem = "stopped while asking for the password";
    return std::nullopt;
  }
  if (tooLong) {
    problem = "the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
    return std::nullopt;
  }
  return password;
}

PasswordFile::~PasswordFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

bool PasswordFile::Create(const Secret& password, std::string& problem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tilv2patch-pass-XXXXXX";
  const int fd = mkstemp(pattern.data());  // mode 0600, a name no one else has
  if (fd < 0) {
    problem = "cannot create a private file for the password: " + std::string(strerror(errno));
    return false;
  }
  path_ = pattern;
  const bool wrote = WriteAll(fd, password.text());
  if (close(fd) != 0 || !wrote) {
    problem = "cannot write the private file for the password: " + std::string(strerror(errno));
    return false;
  }
  return true;
}

}  // namespace tilv2::cli
