// Keeps the pages of large mapped files from piling up in the build's memory (release side
// only).
//
// A mapped file's pages stay in the process's resident set once touched, so a build that reads
// a 16 GiB old file and its new version at random would hold both whole. While a large file is
// worked on, ResidentTrim hands the pages of its mapped views back to the system every
// kTrimInterval (they stay in the page cache and are mapped again when next touched), so the
// build's resident set holds about what it touched since: what the index, the scan and the
// coders keep in memory of their own, plus a fraction of a second of reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/builder/patch_build.h"

namespace tilv2 {

// Views of fewer mapped bytes than this in all are left alone: their pages cost little and
// mapping them again would only slow the build.
inline constexpr uint64_t kTrimAbove = uint64_t(1) << 30;
inline constexpr std::chrono::milliseconds kTrimInterval{200};

// Drops the resident pages of each view that can (ContentView::dropPages), in pieces so that
// no call holds the system for long.
void DropPages(const ContentView& view);

class ResidentTrim {
 public:
  // The trimmer holds its own copies of the views (and so their files) until it ends. Nothing
  // runs when the views that can drop their pages hold fewer than `above` bytes in all.
  explicit ResidentTrim(std::vector<ContentView> views, uint64_t above = kTrimAbove,
                        std::chrono::milliseconds interval = kTrimInterval);
  ResidentTrim(const ResidentTrim&) = delete;
  ResidentTrim& operator=(const ResidentTrim&) = delete;
  // Stops the trimming and drops the views' pages once more, so the next step starts from few.
  ~ResidentTrim();

  bool Running() const { return thread_.joinable(); }

 private:
  void Run();

  std::vector<ContentView> views_;
  std::chrono::milliseconds interval_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tilv2
