// Hashing for the apply phases: sinks that hash what a rebuild writes (on the caller's thread, or
// with a thread of their own that writes it), and the hash of a whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <thread>

#include "engine/common/content_digest.h"
#include "engine/common/file_system.h"
#include "engine/common/monitor.h"
#include "engine/common/streams.h"

namespace tilv2 {

inline constexpr size_t kHashChunk = 256 * 1024;

// A sink that hashes what passes through; Finish gives the hash of everything written, or the
// first failure to write it.
class HashedSink : public ByteSink {
 public:
  virtual Result<ContentDigest> Finish() = 0;
};

// Hashes what passes through on its way to `file` (null: hashes only).
class HashingSink final : public HashedSink {
 public:
  explicit HashingSink(WriteFile* file) : file_(file) {}
  Status Write(std::span<const uint8_t> data) override {
    hash_.Update(data);
    return file_ ? file_->Write(data) : Status::kOk;
  }
  Result<ContentDigest> Finish() override { return hash_.Finish(); }

 private:
  WriteFile* file_;
  ContentHash hash_;
};

// Hashes what passes through and has a thread write it to `file`, while the caller hashes and
// makes the next piece: the system's copy of the bytes into the file is most of a large
// rebuild's time. A lent piece is written where it is; a written one is first copied into a
// buffer. The file is the thread's from the first piece until Finish. A failed write stops the
// thread: the next Write or Lend returns it, and Finish does.
class WriteBehindSink final : public HashedSink {
 public:
  explicit WriteBehindSink(WriteFile& file);
  ~WriteBehindSink() override;  // stops the thread once it is done with its piece
  WriteBehindSink(const WriteBehindSink&) = delete;
  WriteBehindSink& operator=(const WriteBehindSink&) = delete;

  Status Write(std::span<const uint8_t> data) override;
  Status Lend(std::span<const uint8_t> data) override;
  bool Borrows() const override { return true; }
  void Reclaim() override;
  // Waits for the thread to write everything it was given.
  Result<ContentDigest> Finish() override;

 private:
  void Run();
  // Hands `piece` to the thread once it is done with the last one.
  Status Pass(std::span<const uint8_t> piece, bool copy);

  WriteFile& file_;  // the thread's while it runs
  Bytes buffer_;     // taken on the first Write
  Monitor monitor_;
  // The bytes the thread is to write (buffer_'s or the caller's): they are its while not empty.
  std::span<const uint8_t> pending_;
  Status failure_ = Status::kOk;  // the first failed write
  bool finishing_ = false, stopping_ = false;
  ContentHash hash_;  // the caller's
  std::thread thread_;
};

// The content hash of a whole file, read through `buffer`; `onBytes` (may be empty) is told each
// chunk's size, and its false stops the hashing with kStopped.
Result<ContentDigest> HashFile(FileSystem& fs, std::string_view path, Bytes& buffer,
                               const std::function<bool(uint64_t)>& onBytes);
// The same, of a file already open.
Result<ContentDigest> HashOpenFile(ReadFile& file, Bytes& buffer,
                                   const std::function<bool(uint64_t)>& onBytes);

}  // namespace tilv2
