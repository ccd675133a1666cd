// The build's progress inside files: shares of a file's bytes per step.
#include "engine/builder/build_meter.h"

#include <algorithm>

namespace tilv2 {
namespace {

// a * b / c without overflow, for c > 0.
uint64_t Scale(uint64_t a, uint64_t b, uint64_t c) {
  // Both callers pass b <= c, so the quotient never exceeds a and fits 64 bits again.
  return uint64_t((unsigned __int128)a * b / c);
}

}  // namespace

void BuildMeter::StartFile(std::string path, uint64_t base, uint64_t bytes) {
  path_ = std::move(path);
  fileBase_ = base;
  fileBytes_ = bytes;
  // A zero planCost_ marks the file as unplanned, which Done handles separately.
  planCost_ = stepsBefore_ = stepCost_ = stepUnits_ = 0;
  stepDone_.store(0, std::memory_order_relaxed);
}

void BuildMeter::PlanFile(uint64_t cost) {
  planCost_ = cost;
  stepsBefore_ = stepCost_ = stepUnits_ = 0;
  stepDone_.store(0, std::memory_order_relaxed);
}

void BuildMeter::StartStep(uint64_t cost, uint64_t units) {
  // The step before counts at its full cost from here on, even if Advance never reached its units.
  stepsBefore_ += stepCost_;
  stepCost_ = cost;
  stepUnits_ = units;
  stepDone_.store(0, std::memory_order_relaxed);
}

void BuildMeter::StartLastStep(uint64_t units) {
  // With a plan of 100 and earlier steps of 30 and 50, the last step gets 20; an overspent plan
  // leaves it 0.
  const uint64_t spent = stepsBefore_ + stepCost_;
  StartStep(planCost_ > spent ? planCost_ - spent : 0, units);
}

void BuildMeter::FinishFile() {
  // One of one makes Done return the file's base plus all its bytes.
  planCost_ = 1;
  stepsBefore_ = 1;
  stepCost_ = stepUnits_ = 0;
}

uint64_t BuildMeter::Done() const {
  uint64_t cost = 0;  // of the plan, done so far
  uint64_t plan = planCost_;
  if (stepUnits_ != 0) {
    const uint64_t done = std::min(stepDone_.load(std::memory_order_relaxed), stepUnits_);
    cost = Scale(stepCost_, done, stepUnits_);
  }
  cost += stepsBefore_;
  // Without a plan, a first step of cost 40 with half its units done reports half the file; the 1
  // avoids dividing by zero.
  if (plan == 0) plan = std::max<uint64_t>(stepsBefore_ + stepCost_, 1);
  return fileBase_ + Scale(fileBytes_, std::min(cost, plan), plan);
}

Status BuildMeter::Poll() {
  if (std::this_thread::get_id() == owner_ && progress_) {
    sent_ = std::max(sent_, std::min(Done(), total_));
    progress_(path_, sent_, total_);
  }
  return StopRequested() ? Status::kStopped : Status::kOk;
}

}  // namespace tilv2
