// Whole-run progress of an apply: units of work added up front, sent to the observer as a
// fraction of kProgressScale that never goes backwards. It is sent when it changes, and again
// after every kWorkBetweenChecks units of work whatever the fraction does, so that a stop
// request is seen within a bounded amount of work whatever the patch declares: work the total
// leaves out (bytes of other streams decoded and dropped) counts for the checks too.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/apply/patch_apply.h"

namespace tilv2 {

// Progress weight of one rename step of the commit.
inline constexpr uint64_t kCommitStepUnits = 64 * 1024;
// Progress weight of staging one file besides its bytes (its create, flush and close: all
// the work an empty file takes), and of making one directory, so that a patch of many small
// or empty files moves the bar as it goes.
inline constexpr uint64_t kStageStepUnits = 64 * 1024;
inline constexpr uint64_t kDirectoryStepUnits = 64 * 1024;
// The observer hears from the run at least once every this many units of work.
inline constexpr uint64_t kWorkBetweenChecks = 1u << 20;
// The work of looking at one path of the installation (a stat), for the checks.
inline constexpr uint64_t kLookUnits = 4 * 1024;

// False from any call means the observer asked to stop.
class ProgressMeter {
 public:
  explicit ProgressMeter(ApplyObserver& observer) : observer_(observer) {}
  void AddTotal(uint64_t units) {
    total_ = units > UINT64_MAX - total_ ? UINT64_MAX : total_ + units;
  }
  bool Advance(uint64_t units) {
    done_ = units > total_ - done_ ? total_ : done_ + units;
    CountWork(units);
    return Send(false);
  }
  // Work that moves no fraction; the observer is asked again once enough of it was done.
  bool Work(uint64_t units) {
    CountWork(units);
    return sinceSent_ < kWorkBetweenChecks || Send(true);
  }
  bool Resend() { return Send(true); }
  bool Finish() {
    done_ = total_;
    return Send(false);
  }

 private:
  void CountWork(uint64_t units) {
    sinceSent_ = units > UINT64_MAX - sinceSent_ ? UINT64_MAX : sinceSent_ + units;
  }
  bool Send(bool always) {
    uint32_t fraction = kProgressScale;
    if (done_ < total_) {
      fraction = uint32_t(double(done_) / double(total_) * kProgressScale);
      fraction = std::min<uint32_t>(fraction, kProgressScale - 1);
    }
    fraction = std::max(fraction, sent_);
    if (!always && fraction == sent_ && anySent_ && sinceSent_ < kWorkBetweenChecks) return true;
    sent_ = fraction;
    anySent_ = true;
    sinceSent_ = 0;
    return observer_.OnProgress(fraction);
  }

  ApplyObserver& observer_;
  uint64_t total_ = 0, done_ = 0;
  uint64_t sinceSent_ = 0;  // units of work since the observer was last asked
  uint32_t sent_ = 0;
  bool anySent_ = false;
};

}  // namespace tilv2
