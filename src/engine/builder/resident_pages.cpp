// The trimmer's thread: it wakes every interval, or at once when its owner ends it.
#include "engine/builder/resident_pages.h"

#include <algorithm>

namespace tilv2 {
namespace {

// A view of 600 MiB goes back in pieces of 256, 256 and 88 MiB.
constexpr uint64_t kDropPiece = uint64_t(256) << 20;

}  // namespace

void DropPages(const ContentView& view) {
  if (!view.dropPages) return;
  for (uint64_t at = 0; at < view.bytes.size(); at += kDropPiece) {
    const uint64_t length = std::min<uint64_t>(kDropPiece, view.bytes.size() - at);
    view.dropPages(view.bytes.subspan(size_t(at), size_t(length)));
  }
}

ResidentTrim::ResidentTrim(std::vector<ContentView> views, uint64_t above,
                           std::chrono::milliseconds interval)
    : views_(std::move(views)), interval_(interval) {
  uint64_t mapped = 0;
  for (const ContentView& view : views_) {
    if (view.dropPages) mapped += view.bytes.size();
  }
  // Without the second test, an `above` of 0 would start a thread with nothing to drop.
  if (mapped >= above && mapped > 0) thread_ = std::thread([this] { Run(); });
}

ResidentTrim::~ResidentTrim() {
  if (!thread_.joinable()) return;
  {
    // Set under the lock, so it cannot fall between Run's test of done_ and its sleep, where the
    // wake would be lost.
    std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
  for (const ContentView& view : views_) DropPages(view);
}

void ResidentTrim::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!wake_.wait_for(hold, interval_, [this] { return done_; })) {
    // Lets the destructor set done_ during a round; the next wait_for tests it before sleeping, so
    // a notification sent meanwhile is not needed.
    hold.unlock();
    for (const ContentView& view : views_) DropPages(view);
    hold.lock();
  }
}

}  // namespace tilv2
