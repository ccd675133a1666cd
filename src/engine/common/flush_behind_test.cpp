// The flush and close sequences of a file layer's WriteFile over a fake platform that logs its
// calls, and the flush-behind thread's start and rounds.
#include "engine/common/flush_behind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tilv2 {
namespace {

// What the platform was asked to do, in order (the thread's rounds apart).
struct PlatformLog {
  std::vector<std::string> calls;
  Monitor monitor;  // guards what follows, written by the thread
  std::vector<std::pair<uint64_t, uint64_t>> rounds;
};

class FakeThread final : public FlushBehindThread {
 public:
  FakeThread(PlatformLog& log, uint32_t error) : log_(log), error_(error) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeThread() override { Stop(); }

 private:
  uint32_t Round(uint64_t from, uint64_t to) override {
    {
      MonitorLock lock(log_.monitor);
      log_.rounds.emplace_back(from, to);
    }
    log_.monitor.WakeAll();
    return error_;
  }
  void Join() override {
    log_.calls.push_back("join");
    thread_.join();
  }

  PlatformLog& log_;
  const uint32_t error_;
  std::thread thread_;
};

struct Faults {
  bool write = false;     // every write fails
  uint32_t thread = 0;    // the error every round meets
  bool sync = false;      // the flush fails
  uint32_t close = 0;     // the error the close meets
  bool noThread = false;  // no thread can be had
};

class FakeFile final : public FlushBehindFile {
 public:
  FakeFile(PlatformLog& log, Faults faults) : log_(log), faults_(faults) {}
  ~FakeFile() override {
    Abandon();
    if (open_) log_.calls.push_back("close");
  }
  static constexpr uint64_t kFrom = kFlushBehindFrom;

 private:
  bool IsOpen() const override { return open_; }
  Status FailedClosed(std::string_view operation) override {
    log_.calls.push_back(std::string(operation) + " on a closed file");
    return Status::kIoError;
  }
  Status WriteAll(std::span<const uint8_t> data) override {
    log_.calls.push_back("write " + std::to_string(data.size()));
    return faults_.write ? Status::kNoSpace : Status::kOk;
  }
  Status Sync() override {
    log_.calls.push_back("sync");
    return faults_.sync ? Status::kIoError : Status::kOk;
  }
  std::optional<uint32_t> CloseNow() override {
    log_.calls.push_back("close");
    open_ = false;
    if (faults_.close == 0) return std::nullopt;
    return faults_.close;
  }
  Status CloseFailed(uint32_t error) override {
    log_.calls.push_back("close failed " + std::to_string(error));
    return Status::kIoError;
  }
  std::unique_ptr<FlushBehindThread> StartThread() override {
    log_.calls.push_back("start");
    if (faults_.noThread) return nullptr;
    return std::make_unique<FakeThread>(log_, faults_.thread);
  }
  Status ThreadFailed(uint32_t error) override {
    log_.calls.push_back("thread failed " + std::to_string(error));
    return Status::kOutOfMemory;  // a status no other call gives
  }

  PlatformLog& log_;
  const Faults faults_;
  bool open_ = true;
};

// Waits until the thread has flushed up to `end`.
void WaitForRound(PlatformLog& log, uint64_t end) {
  MonitorLock lock(log.monitor);
  while (log.rounds.empty() || log.rounds.back().second < end) log.monitor.Wait();
}

TEST(FlushBehindFile, FlushAndCloseSequences) {
  const size_t big = size_t(FakeFile::kFrom);  // written straight through: starts the thread
  using Calls = std::vector<std::string>;
  const struct {
    const char* name;
    Faults faults;
    bool close;  // Close, else Flush
    Status expected;
    Calls calls;
  } kCases[] = {
      {"flush", {}, false, Status::kOk, {"start", "write 5", "join", "sync"}},
      {"close", {}, true, Status::kOk, {"start", "write 5", "join", "close"}},
      {"flush: the thread's failure, no flush after it",
       {.thread = 28},
       false,
       Status::kOutOfMemory,
       {"start", "write 5", "join", "thread failed 28"}},
      {"close: the thread's failure, closed all the same",
       {.thread = 28},
       true,
       Status::kOutOfMemory,
       {"start", "write 5", "join", "thread failed 28", "close"}},
      {"flush fails",
       {.sync = true},
       false,
       Status::kIoError,
       {"start", "write 5", "join", "sync"}},
      {"close fails",
       {.close = 5},
       true,
       Status::kIoError,
       {"start", "write 5", "join", "close", "close failed 5"}},
      {"close: a failed write comes first, the close's failure is not recorded",
       {.write = true, .close = 5},
       true,
       Status::kNoSpace,
       {"write 2097152", "close"}},
      {"flush: a failed write, nothing flushed",
       {.write = true},
       false,
       Status::kNoSpace,
       {"write 2097152"}},
      {"no thread to be had", {.noThread = true}, false, Status::kOk, {"start", "write 5", "sync"}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    PlatformLog log;
    FakeFile file(log, test.faults);
    file.FlushBehind();
    const std::vector<uint8_t> large(big, 1);
    const std::vector<uint8_t> small(5, 2);
    ASSERT_EQ(file.Write(large), test.faults.write ? Status::kNoSpace : Status::kOk);
    if (!test.faults.write && !test.faults.noThread) WaitForRound(log, big);
    // Held in the buffer until the flush or close writes it out (refused after a failed write).
    static_cast<void>(file.Write(small));
    // The log from the big write on: the write itself first.
    Calls expected = test.calls;
    if (!test.faults.write) expected.insert(expected.begin(), "write 2097152");
    const Status got = test.close ? file.Close() : file.Flush();
    EXPECT_EQ(got, test.expected);
    EXPECT_EQ(log.calls, expected);
    if (test.close) {
      EXPECT_EQ(file.Write(small), Status::kIoError);
      EXPECT_EQ(file.Close(), Status::kIoError);
      EXPECT_EQ(log.calls.back(), "close on a closed file");
    }
  }
}

TEST(FlushBehindFile, TheThreadStartsOnceLargeAndSeesEveryWrite) {
  const std::vector<uint8_t> block(WriteBuffer::kBlockSize, 3);
  {
    // Not asked: no thread however large the file.
    PlatformLog log;
    FakeFile file(log, {});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(file.Write(block), Status::kOk);
    ASSERT_EQ(file.Close(), Status::kOk);
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "start"), 0);
  }
  {
    // Asked: started at 2 MiB, then told of each block written out.
    PlatformLog log;
    FakeFile file(log, {});
    file.FlushBehind();
    ASSERT_EQ(file.Write(block), Status::kOk);
    ASSERT_EQ(file.Write(block), Status::kOk);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"write 1048576", "write 1048576", "start"}));
    ASSERT_EQ(file.Write(block), Status::kOk);
    WaitForRound(log, 3 * block.size());
    {
      MonitorLock lock(log.monitor);
      EXPECT_EQ(log.rounds.front().first, 0u);
      for (size_t i = 1; i < log.rounds.size(); ++i) {
        EXPECT_EQ(log.rounds[i].first, log.rounds[i - 1].second) << "rounds follow each other";
      }
    }
    ASSERT_EQ(file.Flush(), Status::kOk);
  }
  {
    // A thread that cannot be had is asked for once.
    PlatformLog log;
    FakeFile file(log, {.noThread = true});
    file.FlushBehind();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(file.Write(block), Status::kOk);
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "start"), 1);
  }
  {
    // Destroyed without Close: what is held is written, the thread stopped, the file closed.
    PlatformLog log;
    {
      FakeFile file(log, {});
      file.FlushBehind();
      ASSERT_EQ(file.Write(std::vector<uint8_t>(size_t(FakeFile::kFrom), 4)), Status::kOk);
      ASSERT_EQ(file.Write(std::vector<uint8_t>(7, 5)), Status::kOk);
    }
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"write 2097152", "start", "write 7", "join", "close"}));
  }
}

}  // namespace
}  // namespace tilv2
