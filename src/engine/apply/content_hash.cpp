// The hashing sinks and the hash of a whole file.
#include "engine/apply/content_hash.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tilv2 {

namespace {

// Also the longest piece Write hands over: 2.5 MiB goes to the thread as 1, 1 and 0.5 MiB.
constexpr size_t kWriteBehindChunk = 1u << 20;  // the delta applier's output block

}  // namespace

WriteBehindSink::WriteBehindSink(WriteFile& file) : file_(file) {
  thread_ = std::thread([this] { Run(); });
}

// After Finish the thread is already joined and nothing is left to do. Otherwise a piece the
// thread has not yet taken up is dropped, not written.
WriteBehindSink::~WriteBehindSink() {
  if (!thread_.joinable()) return;
  {
    MonitorLock lock(monitor_);
    stopping_ = true;
  }
  monitor_.WakeAll();
  thread_.join();
}

Status WriteBehindSink::Pass(std::span<const uint8_t> piece, bool copy) {
  hash_.Update(piece);  // while the thread writes the last piece
  {
    MonitorLock lock(monitor_);
    while (!pending_.empty() && failure_ == Status::kOk) monitor_.Wait();
    if (failure_ != Status::kOk) return failure_;
    // Only here, with pending_ empty, may buffer_ be overwritten: the thread reads it without
    // holding the lock.
    if (copy) {
      std::memcpy(buffer_.data(), piece.data(), piece.size());
      pending_ = std::span<const uint8_t>(buffer_.data(), piece.size());
    } else {
      // The caller must leave these bytes unchanged until its next non-empty Write or Lend, or
      // Reclaim, has returned.
      pending_ = piece;
    }
  }
  monitor_.WakeAll();
  return Status::kOk;
}

Status WriteBehindSink::Write(std::span<const uint8_t> data) {
  if (buffer_.empty()) buffer_.resize(kWriteBehindChunk);
  while (!data.empty()) {
    const std::span<const uint8_t> piece = data.first(std::min(data.size(), buffer_.size()));
    if (Status s = Pass(piece, true); s != Status::kOk) return s;
    data = data.subspan(piece.size());
  }
  return Status::kOk;
}

Status WriteBehindSink::Lend(std::span<const uint8_t> data) {
  // An empty piece is never passed on, since an empty pending_ means the thread has nothing to
  // write.
  return data.empty() ? Status::kOk : Pass(data, false);
}

void WriteBehindSink::Reclaim() {
  MonitorLock lock(monitor_);
  while (!pending_.empty() && failure_ == Status::kOk && !stopping_ && thread_.joinable()) {
    monitor_.Wait();
  }
}

Result<ContentDigest> WriteBehindSink::Finish() {
  {
    MonitorLock lock(monitor_);
    finishing_ = true;
  }
  monitor_.WakeAll();
  if (thread_.joinable()) thread_.join();
  // Read without the lock, as the joined thread can no longer change it.
  if (failure_ != Status::kOk) return failure_;
  return hash_.Finish();
}

void WriteBehindSink::Run() {
  MonitorLock lock(monitor_);
  for (;;) {
    while (pending_.empty() && !finishing_ && !stopping_) monitor_.Wait();
    // finishing_ alone still lets a pending piece be written first; stopping_ does not.
    if (stopping_ || pending_.empty()) return;  // stopped, or finishing with everything written
    const std::span<const uint8_t> piece = pending_;
    // Unlocked so that the caller can go on during the write; pending_ stays set until it ends,
    // which keeps Pass and Reclaim waiting.
    monitor_.Unlock();
    const Status written = file_.Write(piece);
    monitor_.Lock();
    pending_ = {};
    if (written != Status::kOk) failure_ = written;
    monitor_.WakeAll();
    if (failure_ != Status::kOk) return;  // nothing after a failed piece reaches the file
  }
}

Result<ContentDigest> HashFile(FileSystem& fs, std::string_view path, Bytes& buffer,
                               const std::function<bool(uint64_t)>& onBytes) {
  Result<std::unique_ptr<ReadFile>> file = fs.OpenRead(path);
  if (!file.ok()) return file.status();
  return HashOpenFile(**file, buffer, onBytes);
}

Result<ContentDigest> HashOpenFile(ReadFile& file, Bytes& buffer,
                                   const std::function<bool(uint64_t)>& onBytes) {
  ContentHash hash;
  const uint64_t size = file.Size();
  for (uint64_t done = 0; done < size;) {
    // With a 256 KiB buffer, a 600 KiB file is read as 256, 256 and 88 KiB. The buffer must not be
    // empty, or done would never advance.
    const size_t take = size_t(std::min<uint64_t>(buffer.size(), size - done));
    std::span<uint8_t> chunk(buffer.data(), take);
    if (Status s = file.ReadAt(done, chunk); s != Status::kOk) return s;
    hash.Update(chunk);
    done += take;
    // Asked after the last chunk too, so a false there gives kStopped even though every byte was
    // hashed.
    if (onBytes && !onBytes(take)) return Status::kStopped;
  }
  return hash.Finish();
}

}  // namespace tilv2
