// Decoding ahead on background threads.
#include "engine/rebuild/background_decoder.h"

#include <algorithm>
#include <cstring>

namespace tilv2 {

namespace {

// A waiting reader is woken to pass the thread's work on once this much of it gathered (it
// passes on whatever there is whenever it wakes anyway).
constexpr uint64_t kRelayFrom = 256 * 1024;

}  // namespace

// One stream: a ring of chunks the thread fills and the reader empties. Chunk k is
// chunks[k % chunks.size()]; it belongs to the thread while k >= filled and to the reader
// while released <= k < filled.
struct BackgroundDecoder::Lane {
  struct Chunk {
    Bytes bytes;
    size_t size = 0;
    Status status = Status::kOk;
  };
  std::unique_ptr<ByteStream> source;
  uint64_t size = 0;
  uint64_t decoded = 0;  // bytes the thread has asked of the source
  std::vector<Chunk> chunks;
  uint64_t filled = 0;
  uint64_t released = 0;
  bool failed = false;   // the source failed: nothing more is decoded
  bool waiting = false;  // the reader waits for a chunk
  bool closed = false;   // the reader is gone
  bool busy = false;     // a thread is decoding its next chunk
  uint64_t work = 0;     // work the thread did that delivered nothing, not yet passed on
  WorkHook onWork;       // the reader's, called on its thread

  bool Wanted() const {
    return !busy && !closed && !failed && decoded < size && filled - released < chunks.size();
  }
};

class BackgroundDecoder::Reader final : public ByteStream {
 public:
  Reader(BackgroundDecoder& owner, std::shared_ptr<Lane> lane)
      : owner_(owner), lane_(std::move(lane)), size_(lane_->size) {}
  ~Reader() override {
    MonitorLock lock(owner_.monitor_);
    lane_->closed = true;
  }

  Status Read(std::span<uint8_t> out) override {
    if (failed_ != Status::kOk) return failed_;
    if (out.size() > Remaining()) return Status::kBadPatch;
    Lane& lane = *lane_;
    while (!out.empty()) {
      if (!holding_) {
        MonitorLock lock(owner_.monitor_);
        if (lane.filled == lane.released) {
          lane.waiting = true;
          owner_.monitor_.WakeAll();
          while (lane.filled == lane.released) {
            if (lane.work > 0 && lane.onWork) {
              // The thread skips far into the block: the reader's caller may stop it.
              const uint64_t work = lane.work;
              lane.work = 0;
              owner_.monitor_.Unlock();
              const bool goOn = lane.onWork(work);
              owner_.monitor_.Lock();
              if (!goOn) {
                lane.waiting = false;
                return failed_ = Status::kStopped;
              }
              continue;
            }
            owner_.monitor_.Wait();
          }
          lane.waiting = false;
        }
        holding_ = true;
        into_ = 0;
      }
      const Lane::Chunk& chunk = lane.chunks[lane.released % lane.chunks.size()];
      if (chunk.status != Status::kOk) return failed_ = chunk.status;
      const size_t take = std::min(out.size(), chunk.size - into_);
      std::memcpy(out.data(), chunk.bytes.data() + into_, take);
      into_ += take;
      delivered_ += take;
      out = out.subspan(take);
      if (into_ == chunk.size) {
        {
          MonitorLock lock(owner_.monitor_);
          ++lane.released;
        }
        holding_ = false;
        owner_.monitor_.WakeAll();
      }
    }
    return Status::kOk;
  }
  Status Finish() const override { return delivered_ == size_ ? Status::kOk : Status::kBadPatch; }
  uint64_t Remaining() const override { return size_ - delivered_; }

 private:
  BackgroundDecoder& owner_;
  std::shared_ptr<Lane> lane_;
  const uint64_t size_;
  uint64_t delivered_ = 0;
  bool holding_ = false;  // chunk `released` is being read
  size_t into_ = 0;       // bytes of it already read
  Status failed_ = Status::kOk;
};

BackgroundDecoder::~BackgroundDecoder() {
  {
    MonitorLock lock(monitor_);
    stop_ = true;
  }
  monitor_.WakeAll();
  for (std::thread& thread : threads_) thread.join();
}

std::unique_ptr<ByteStream> BackgroundDecoder::Add(std::unique_ptr<ByteStream> source) {
  return AddLane(std::move(source), nullptr, {});
}

std::unique_ptr<ByteStream> BackgroundDecoder::Add(std::unique_ptr<StreamReader> source,
                                                   WorkHook onWork) {
  StreamReader* reader = source.get();
  return AddLane(std::move(source), reader, std::move(onWork));
}

std::unique_ptr<ByteStream> BackgroundDecoder::AddLane(std::unique_ptr<ByteStream> source,
                                                       StreamReader* reader, WorkHook onWork) {
  auto lane = std::make_shared<Lane>();
  lane->size = source->Remaining();
  lane->onWork = std::move(onWork);
  if (reader) {
    // Runs on a decoding thread; the lane lives as long as the decoder.
    reader->SetWorkHook([this, raw = lane.get()](uint64_t bytes) {
      bool waiting = false;
      uint64_t work = 0;
      {
        MonitorLock lock(monitor_);
        if (stop_ || raw->closed) return false;
        raw->work += bytes;
        waiting = raw->waiting;
        work = raw->work;
      }
      if (waiting && work >= kRelayFrom) monitor_.WakeAll();
      return true;
    });
  }
  lane->source = std::move(source);
  lane->chunks.resize(aheadChunks_);
  {
    MonitorLock lock(monitor_);
    lanes_.push_back(lane);
    if (threads_.size() < maxThreads_) threads_.emplace_back([this] { Run(); });
  }
  monitor_.WakeAll();
  return std::make_unique<Reader>(*this, std::move(lane));
}

BackgroundDecoder::Lane* BackgroundDecoder::NextLane() {
  Lane* next = nullptr;
  for (const std::shared_ptr<Lane>& lane : lanes_) {
    if (!lane->Wanted()) continue;
    if (lane->waiting) {
      next = lane.get();
      break;
    }
    if (!next || lane->filled - lane->released < next->filled - next->released) next = lane.get();
  }
  if (next) next->busy = true;
  return next;
}

void BackgroundDecoder::Run() {
  for (;;) {
    Lane* lane = nullptr;
    uint64_t index = 0;
    {
      MonitorLock lock(monitor_);
      while (!stop_ && (lane = NextLane()) == nullptr) monitor_.Wait();
      if (stop_) return;
      index = lane->filled;
    }
    // The lane is this thread's while busy, its chunk `index` until `filled` passes it, and
    // it lives as long as the decoder: it is safe to fill without the lock.
    Lane::Chunk& chunk = lane->chunks[index % lane->chunks.size()];
    chunk.size = size_t(std::min<uint64_t>(chunkSize_, lane->size - lane->decoded));
    if (chunk.bytes.empty()) chunk.bytes.resize(size_t(std::min<uint64_t>(chunkSize_, lane->size)));
    chunk.status = lane->source->Read(std::span<uint8_t>(chunk.bytes.data(), chunk.size));
    {
      MonitorLock lock(monitor_);
      lane->decoded += chunk.size;
      lane->failed = chunk.status != Status::kOk;
      lane->busy = false;
      ++lane->filled;
    }
    monitor_.WakeAll();
  }
}

}  // namespace tilv2
