// A stop asked for from outside the process while a command works: Ctrl-C, SIGTERM or a closed
// terminal (SIGHUP) on POSIX; Ctrl-C, Ctrl-Break, a closed console window, a logoff or a
// shutdown on Windows. The handlers only set a flag that the long work polls; the command then
// ends cleanly (its partial files removed, its inputs as they were) with kExitFailed.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace tilv2::cli {

// Installs the handlers for its lifetime (one at a time, in main) and restores the previous
// ones after. On Windows a console that is being closed is held open for the few seconds the
// system allows, so the clean-up has time to finish.
class StopHandlers {
 public:
  StopHandlers();
  ~StopHandlers();
  StopHandlers(const StopHandlers&) = delete;
  StopHandlers& operator=(const StopHandlers&) = delete;
};

// The flag, set by the handlers; a test may set it too. Lock-free, so a handler may set it.
std::atomic<bool>& StopFlag();
inline bool StopRequested() { return StopFlag().load(std::memory_order_relaxed); }

// Forgets a stop request (the flag and its reason), for tests.
void ClearStopRequest();

// What asked for the stop, for the message: "Ctrl-C", "SIGTERM", "a closed terminal", ...;
// "a stop request" when the flag was set otherwise.
std::string StopReason();

// The one line a command prints when it stops on request, e.g.
// "tilv2patch build: stopped on request (Ctrl-C): nothing was written; ... as it was".
std::string StoppedMessage(std::string_view command, std::string_view leftAsItWas);

}  // namespace tilv2::cli
