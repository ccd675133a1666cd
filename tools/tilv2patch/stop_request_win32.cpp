// The stop handlers on Windows: the console's control events set the flag. For a console that
// is being closed (and a logoff or shutdown) the system ends the process as soon as the
// handler returns, so the handler waits: the command cleans up and the process ends with its
// own exit code while the handler still waits.
#include <windows.h>

#include <atomic>

#include "stop_request.h"

namespace tilv2::cli {
namespace {

constexpr DWORD kNoEvent = 0xFFFFFFFF;
std::atomic<DWORD> gEvent{kNoEvent};
// The system allows a closing console about 5 s; the process is ended after that anyway.
constexpr DWORD kCloseWaitMs = 4500;

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gEvent.store(event, std::memory_order_relaxed);
      StopFlag().store(true, std::memory_order_relaxed);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gEvent.store(event, std::memory_order_relaxed);
      StopFlag().store(true, std::memory_order_relaxed);
      Sleep(kCloseWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopHandlers::StopHandlers() { SetConsoleCtrlHandler(OnControl, TRUE); }

// The handler stays once a stop came: a second Ctrl-C while the process ends changes nothing.
StopHandlers::~StopHandlers() {
  if (!StopRequested()) SetConsoleCtrlHandler(OnControl, FALSE);
}

void ClearStopRequest() {
  gEvent.store(kNoEvent, std::memory_order_relaxed);
  StopFlag().store(false, std::memory_order_relaxed);
}

std::string StopReason() {
  switch (gEvent.load(std::memory_order_relaxed)) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the console was closed";
    case CTRL_LOGOFF_EVENT:
      return "the user logs off";
    case CTRL_SHUTDOWN_EVENT:
      return "the system shuts down";
    default:
      return "a stop request";
  }
}

}  // namespace tilv2::cli
