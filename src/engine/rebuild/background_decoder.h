// Decoding ahead of the reader on background threads, so that rebuilding a file overlaps the
// decoding of its streams with the delta itself, the hashing and the writing (on a machine with
// more than one processor).
//
// Each stream is decoded a few chunks ahead of its reader (kAheadChunks unless the decoder is
// told otherwise), by one of a few threads, so memory stays fixed whatever the file's size. A
// stream's failure reaches its reader where the reader reaches it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/common/monitor.h"
#include "engine/format/stream_reader.h"

namespace tilv2 {

inline constexpr size_t kAheadChunks = 3;

// A ReadFile that several threads may read at once: one read at a time reaches the file
// (whose reads need not be safe to run together: the Win32 one keeps its file pointer).
class SerializedReadFile final : public ReadFile {
 public:
  explicit SerializedReadFile(ReadFile& file) : file_(file) {}
  uint64_t Size() const override { return file_.Size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    MonitorLock lock(monitor_);
    return file_.ReadAt(offset, out);
  }

 private:
  ReadFile& file_;
  Monitor monitor_;
};

// The threads that decode streams ahead of their readers: up to `maxThreads`, one for each stream
// added until there are that many; a stream is decoded by one thread at a time. The streams Add
// returns must not be read after the decoder is gone; destruction stops the threads wherever
// they are.
class BackgroundDecoder {
 public:
  // Chunks of `chunkSize` bytes, each stream up to `aheadChunks` of them ahead (at least one).
  BackgroundDecoder(size_t maxThreads, size_t chunkSize, size_t aheadChunks = kAheadChunks)
      : maxThreads_(maxThreads),
        chunkSize_(chunkSize),
        aheadChunks_(std::max<size_t>(1, aheadChunks)) {}
  ~BackgroundDecoder();
  BackgroundDecoder(const BackgroundDecoder&) = delete;
  BackgroundDecoder& operator=(const BackgroundDecoder&) = delete;

  // `source`, read on the threads (and by nothing else from now on) and handed out as it is
  // decoded. The work a StreamReader does there that delivers nothing (bytes of other streams
  // decoded and dropped) is passed to `onWork` on the reader's thread while it waits; its false
  // fails the stream with kStopped. The thread gives up that work once the reader is gone.
  std::unique_ptr<ByteStream> Add(std::unique_ptr<ByteStream> source);
  std::unique_ptr<ByteStream> Add(std::unique_ptr<StreamReader> source, WorkHook onWork);

 private:
  struct Lane;
  class Reader;
  std::unique_ptr<ByteStream> AddLane(std::unique_ptr<ByteStream> source, StreamReader* reader,
                                      WorkHook onWork);
  void Run();
  // The lane to decode next, or null: a waiting reader's first, else the one least ahead; it is
  // marked busy.
  Lane* NextLane();

  Monitor monitor_;  // guards the lanes' counts and flags; woken at every change
  std::vector<std::shared_ptr<Lane>> lanes_;
  bool stop_ = false;
  const size_t maxThreads_;
  const size_t chunkSize_;
  const size_t aheadChunks_;
  std::vector<std::thread> threads_;
};

}  // namespace tilv2
