// Whole-run progress of an apply: units of work added up front, sent to the observer as a
// fraction of kProgressScale that never goes backwards and is sent only when it changes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "patch_apply.h"

namespace tilv2 {

// Progress weight of one rename step of the commit.
inline constexpr uint64_t kCommitStepUnits = 64 * 1024;

// False from any call means the observer asked to stop.
class ProgressMeter {
 public:
  explicit ProgressMeter(ApplyObserver& observer) : observer_(observer) {}
  void AddTotal(uint64_t units) {
    total_ = units > UINT64_MAX - total_ ? UINT64_MAX : total_ + units;
  }
  bool Advance(uint64_t units) {
    done_ = units > total_ - done_ ? total_ : done_ + units;
    return Send(false);
  }
  bool Resend() { return Send(true); }
  bool Finish() {
    done_ = total_;
    return Send(false);
  }

 private:
  bool Send(bool always) {
    uint32_t fraction = kProgressScale;
    if (done_ < total_) {
      fraction = uint32_t(double(done_) / double(total_) * kProgressScale);
      fraction = std::min<uint32_t>(fraction, kProgressScale - 1);
    }
    fraction = std::max(fraction, sent_);
    if (!always && fraction == sent_ && anySent_) return true;
    sent_ = fraction;
    anySent_ = true;
    return observer_.OnProgress(fraction);
  }

  ApplyObserver& observer_;
  uint64_t total_ = 0, done_ = 0;
  uint32_t sent_ = 0;
  bool anySent_ = false;
};

}  // namespace tilv2
