// The monitor over the C++ library's mutex and condition variable.
#include "engine/common/monitor.h"

namespace tilv2 {

void Monitor::Lock() { mutex_.lock(); }
void Monitor::Unlock() { mutex_.unlock(); }
void Monitor::Wait() { condition_.wait(mutex_); }
void Monitor::WakeAll() { condition_.notify_all(); }

}  // namespace tilv2
