// The progress of a build inside each file, and its stop request (release side only).
//
// Progress is counted in bytes of the new build. A file's bytes are shared out over the steps
// its build takes (matching against each old content, the size trials, the compression of its
// blocks) by their expected cost, so the count moves while one large file is worked on. Steps
// running on worker threads add their work done (Advance); only the thread that runs the build
// sends progress (Poll), so the caller's callback never runs on another thread.
//
// The stop request is a flag anyone may set (a signal handler included); every long loop of
// the builder looks at it and the build then ends with kStopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/builder/patch_build.h"

namespace tilv2 {

class BuildMeter {
 public:
  BuildMeter(const BuildProgress& progress, const std::atomic<bool>* stop)
      : progress_(progress), stop_(stop), owner_(std::this_thread::get_id()) {}
  BuildMeter(const BuildMeter&) = delete;
  BuildMeter& operator=(const BuildMeter&) = delete;

  // Any thread.
  bool StopRequested() const { return stop_ && stop_->load(std::memory_order_relaxed); }

  // The whole build's bytes, and where the next file's share begins and how large it is.
  void SetTotal(uint64_t total) { total_ = total; }
  void StartFile(std::string path, uint64_t base, uint64_t bytes);
  // The file's steps will cost `cost` in all (in any unit the steps share); until it is
  // planned, a step's cost is taken for the whole file.
  void PlanFile(uint64_t cost);
  // A step of the file begins: it costs `cost` of the plan and has `units` of work, which
  // Advance counts off.
  void StartStep(uint64_t cost, uint64_t units);
  // The step turns out to have `units` of work in all (the work done so far stays).
  void SetStepUnits(uint64_t units) { stepUnits_ = units; }
  // The plan's last step begins: it costs what the plan has left.
  void StartLastStep(uint64_t units);
  // Any thread: `units` more of the step's work are done.
  void Advance(uint64_t units) { stepDone_.fetch_add(units, std::memory_order_relaxed); }
  // On the build's thread: sends the progress (from other threads it does nothing);
  // kStopped once a stop is requested.
  Status Poll();
  // The file's share is done (sent with the next Poll).
  void FinishFile();

 private:
  uint64_t Done() const;

  const BuildProgress& progress_;
  const std::atomic<bool>* stop_;
  std::thread::id owner_;
  uint64_t total_ = 0;
  std::string path_;
  uint64_t fileBase_ = 0, fileBytes_ = 0;
  uint64_t planCost_ = 0, stepsBefore_ = 0, stepCost_ = 0, stepUnits_ = 0;
  std::atomic<uint64_t> stepDone_{0};
  uint64_t sent_ = 0;  // never goes back
};

// Helpers for steps that may run without a meter (tests, benchmarks).
inline bool StopRequested(const BuildMeter* meter) { return meter && meter->StopRequested(); }
inline void Advance(BuildMeter* meter, uint64_t units) {
  if (meter) meter->Advance(units);
}
inline Status Poll(BuildMeter* meter) { return meter ? meter->Poll() : Status::kOk; }
inline void StartStep(BuildMeter* meter, uint64_t cost, uint64_t units) {
  if (meter) meter->StartStep(cost, units);
}

}  // namespace tilv2
