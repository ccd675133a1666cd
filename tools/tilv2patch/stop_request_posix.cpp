// The stop handlers on POSIX: SIGINT, SIGTERM and SIGHUP set the flag and record which came.
#include <signal.h>

#include <atomic>
#include <iterator>

#include "stop_request.h"

namespace tilv2::cli {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> gSignal{0};
struct sigaction gPrevious[std::size(kSignals)];

void OnSignal(int number) {
  gSignal.store(number, std::memory_order_relaxed);
  StopFlag().store(true, std::memory_order_relaxed);
}

}  // namespace

StopHandlers::StopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for a child (the signer) returns, so the child can be stopped too.
  action.sa_flags = 0;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &gPrevious[i]);
}

StopHandlers::~StopHandlers() {
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
}

void ClearStopRequest() {
  gSignal.store(0, std::memory_order_relaxed);
  StopFlag().store(false, std::memory_order_relaxed);
}

std::string StopReason() {
  switch (gSignal.load(std::memory_order_relaxed)) {
    case SIGINT:
      return "Ctrl-C";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "the terminal was closed";
    default:
      return "a stop request";
  }
}

}  // namespace tilv2::cli
