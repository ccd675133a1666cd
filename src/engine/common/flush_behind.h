// What the file layers' WriteFiles share: writes gathered into blocks (WriteBuffer), a large
// file flushed behind its writes by a thread of its own, and the order of the flush and close
// sequences. Each layer gives its platform's calls: writing, flushing, closing, starting the
// thread and one round of it.
//
// Flushing behind: a flush costs time in proportion to the data written since the one before
// (the disk's cache is flushed too), so a thread that flushes what a file has written so far,
// while the file is still being written, leaves the flush at the end waiting only for the last
// blocks. A failure the thread meets is kept for the file's own flush (or close) to report: on
// Linux a failed flush may not fail again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/common/file_system.h"
#include "engine/common/monitor.h"
#include "engine/common/status.h"
#include "engine/common/write_buffer.h"

namespace tilv2 {

// The thread that flushes a file behind its writes. The platform starts a thread that calls
// Run, and its destructor calls Stop before anything Round uses goes.
class FlushBehindThread {
 public:
  FlushBehindThread(const FlushBehindThread&) = delete;
  FlushBehindThread& operator=(const FlushBehindThread&) = delete;
  virtual ~FlushBehindThread() = default;

  // The file now holds `end` bytes.
  void Written(uint64_t end);

  // Stops the thread once it is done with the round it is in: the platform's code for the
  // first failure a round met (0: none). Later calls return the same.
  uint32_t Stop();

 protected:
  FlushBehindThread() = default;

  // The thread's body: a round over what is new each time the file has grown, until stopped.
  void Run();

 private:
  // One round, on the thread: puts the file's bytes [from, to) through to the disk. The
  // platform's error code, 0 for none.
  virtual uint32_t Round(uint64_t from, uint64_t to) = 0;
  // Waits for the thread (Run has returned or is about to); nothing when none was started.
  virtual void Join() = 0;

  Monitor monitor_;  // guards what follows
  uint64_t written_ = 0;
  bool done_ = false;
  bool joined_ = false;  // Stop's own
  uint32_t error_ = 0;   // the thread's until it has stopped
};

// A file layer's WriteFile over the platform's calls. Writes go through a WriteBuffer: one
// platform write per block. Flush and Close write out what is held first and stop the
// flush-behind thread before the platform's flush or close; the platform's destructor calls
// Abandon on a file that was not closed.
class FlushBehindFile : public WriteFile {
 public:
  Status Write(std::span<const uint8_t> data) final;
  Status Flush() final;
  Status Close() final;
  void FlushBehind() final { asked_ = true; }

 protected:
  // A file asked to (FlushBehind) is flushed behind its writes from this size on.
  static constexpr uint64_t kFlushBehindFrom = 2u << 20;

  FlushBehindFile() = default;

  // For a file destroyed without Close: writes out what is held, as far as it can, and stops
  // the thread (there is nothing to report a failure to). The platform then closes it.
  void Abandon();

 private:
  // The platform's calls.
  virtual bool IsOpen() const = 0;
  // Records `operation` refused on a closed file and returns the failure.
  virtual Status FailedClosed(std::string_view operation) = 0;
  // Writes all of `data` to the file; a failure is recorded.
  virtual Status WriteAll(std::span<const uint8_t> data) = 0;
  // Flushes the file to the disk; a failure is recorded.
  virtual Status Sync() = 0;
  // Closes the file, which is closed afterwards whatever the outcome: nothing, or the
  // platform's error code for the failure, not yet recorded.
  virtual std::optional<uint32_t> CloseNow() = 0;
  // Records the close's failure `error` and returns it.
  virtual Status CloseFailed(uint32_t error) = 0;
  // A flush-behind thread for the file; null where none can be had (the file's own flush
  // then writes it all, as it would anyway).
  virtual std::unique_ptr<FlushBehindThread> StartThread() = 0;
  // Records the thread's failure `error` as the flush's and returns it.
  virtual Status ThreadFailed(uint32_t error) = 0;

  // Writes a block out and tells the thread, started once the file is large enough.
  Status WriteOut(std::span<const uint8_t> data);
  // Waits for the thread to be done with the file: the failure it met, if any.
  Status StopThread();

  uint64_t written_ = 0;
  bool asked_ = false;
  bool refused_ = false;  // no thread could be had: none is tried again
  std::unique_ptr<FlushBehindThread> thread_;
  WriteBuffer buffer_{[this](std::span<const uint8_t> data) { return WriteOut(data); }};
};

}  // namespace tilv2
