// The flush-behind thread's rounds and the write, flush and close sequences of a file layer's
// WriteFile.
#include "engine/common/flush_behind.h"

namespace tilv2 {

void FlushBehindThread::Written(uint64_t end) {
  {
    MonitorLock lock(monitor_);
    written_ = end;
  }
  monitor_.WakeAll();
}

uint32_t FlushBehindThread::Stop() {
  // Makes a second call harmless: StopThread calls Stop, then destroys the thread object, whose
  // destructor calls it again.
  if (!joined_) {
    {
      MonitorLock lock(monitor_);
      done_ = true;
    }
    monitor_.WakeAll();
    Join();
    joined_ = true;
  }
  return error_;
}

void FlushBehindThread::Run() {
  for (uint64_t flushed = 0;;) {
    uint64_t to = 0;
    {
      MonitorLock lock(monitor_);
      while (!done_ && written_ <= flushed) monitor_.Wait();
      // Stopping wins over bytes not yet flushed; Flush covers those with its own Sync after the
      // thread has ended.
      if (done_) return;
      to = written_;
    }
    // Only the first error is kept, and later rounds still run. error_ is written without the
    // monitor because Stop reads it only after Join.
    if (const uint32_t error = Round(flushed, to); error != 0 && error_ == 0) error_ = error;
    flushed = to;
  }
}

Status FlushBehindFile::Write(std::span<const uint8_t> data) {
  if (!IsOpen()) return FailedClosed("write");
  return buffer_.Append(data);
}

Status FlushBehindFile::Flush() {
  if (!IsOpen()) return FailedClosed("flush");
  if (Status s = buffer_.Drain(); s != Status::kOk) return s;
  if (Status s = StopThread(); s != Status::kOk) return s;
  return Sync();
}

Status FlushBehindFile::Close() {
  if (!IsOpen()) return FailedClosed("close");
  // All three steps run before any result is looked at, so a failed write still stops the thread
  // and closes the file. The earliest failure is returned, and a close error behind it never
  // reaches CloseFailed.
  const Status drained = buffer_.Drain();
  const Status flushedBehind = StopThread();
  const std::optional<uint32_t> closeError = CloseNow();
  if (drained != Status::kOk) return drained;
  if (flushedBehind != Status::kOk) return flushedBehind;
  return closeError ? CloseFailed(*closeError) : Status::kOk;
}

void FlushBehindFile::Abandon() {
  if (!IsOpen()) return;
  // Draining calls the platform's WriteAll, so this must run while the derived object still
  // exists.
  buffer_.Drain();
  static_cast<void>(StopThread());
}

Status FlushBehindFile::WriteOut(std::span<const uint8_t> data) {
  if (Status s = WriteAll(data); s != Status::kOk) return s;
  written_ += data.size();
  // With 1 MiB blocks, the second brings written_ to 2097152 and starts the thread, whose first
  // round then begins at 0 and so includes the earlier blocks.
  if (!thread_ && asked_ && written_ >= kFlushBehindFrom && !refused_) {
    thread_ = StartThread();
    refused_ = !thread_;
  }
  if (thread_) thread_->Written(written_);
  return Status::kOk;
}

Status FlushBehindFile::StopThread() {
  if (!thread_) return Status::kOk;
  const uint32_t error = thread_->Stop();
  thread_.reset();
  return error == 0 ? Status::kOk : ThreadFailed(error);
}

}  // namespace tilv2
