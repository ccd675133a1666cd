// Monitor: a lock and a condition to wait on, for the threads that decode ahead and the readers
// they serve. On Windows it is the system's slim lock and condition variable
// (monitor_win32.cpp), elsewhere the C++ library's (monitor.cpp): mingw's C++ library
// builds its condition variable on semaphores, and under Wine a wait and a wake through them
// cost about 160 µs against about 30 µs for the system's (measured: 20,000 handoffs between two
// threads), which slowed rebuilds of large files that hand over thousands of chunks.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tilv2 {

class Monitor {
 public:
  Monitor() = default;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Lock();
  void Unlock();
  // With the lock held: releases it until woken, then holds it again. Wakes may be spurious:
  // wait in a loop on the condition.
  void Wait();
  // Wakes every waiter; the lock need not be held.
  void WakeAll();

 private:
#ifdef _WIN32
  void* lock_ = nullptr;       // an SRWLOCK, initially free
  void* condition_ = nullptr;  // a CONDITION_VARIABLE
#else
  std::mutex mutex_;
  std::condition_variable_any condition_;
#endif
};

// Holds a monitor's lock for a scope.
class MonitorLock {
 public:
  explicit MonitorLock(Monitor& monitor) : monitor_(monitor) { monitor_.Lock(); }
  ~MonitorLock() { monitor_.Unlock(); }
  MonitorLock(const MonitorLock&) = delete;
  MonitorLock& operator=(const MonitorLock&) = delete;

 private:
  Monitor& monitor_;
};

}  // namespace tilv2
