// Hashing for the apply phases: sinks that hash what a rebuild writes (on the caller's thread or
// on one of their own), and the hash of a whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <thread>

#include "engine/common/file_system.h"
#include "engine/common/monitor.h"
#include "engine/common/sha256.h"
#include "engine/common/streams.h"

namespace tilv2 {

inline constexpr size_t kHashChunk = 256 * 1024;

// A sink that hashes what passes through; Finish gives the hash of everything written.
class HashedSink : public ByteSink {
 public:
  virtual Sha256Digest Finish() = 0;
};

// Hashes what passes through on its way to `file` (null: hashes only).
class HashingSink final : public HashedSink {
 public:
  explicit HashingSink(WriteFile* file) : file_(file) {}
  Status Write(std::span<const uint8_t> data) override {
    hash_.Update(data);
    return file_ ? file_->Write(data) : Status::kOk;
  }
  Sha256Digest Finish() override { return hash_.Finish(); }

 private:
  WriteFile* file_;
  Sha256 hash_;
};

// Hashes what passes through on a thread while it goes on to `file`: the thread hashes each
// piece while the caller writes it and makes the next. A lent piece is hashed where it is; a
// written one is first copied into a buffer, so the hash of a large file costs the caller at
// most a copy.
class HashBehindSink final : public HashedSink {
 public:
  explicit HashBehindSink(WriteFile& file);
  ~HashBehindSink() override;  // stops the thread wherever it is
  HashBehindSink(const HashBehindSink&) = delete;
  HashBehindSink& operator=(const HashBehindSink&) = delete;

  Status Write(std::span<const uint8_t> data) override;
  Status Lend(std::span<const uint8_t> data) override;
  bool Borrows() const override { return true; }
  void Reclaim() override;
  Sha256Digest Finish() override;

 private:
  void Run();
  // Hands `piece` to the thread once it is done with the last one, and writes it to the file.
  Status Pass(std::span<const uint8_t> piece, bool copy);

  WriteFile& file_;
  Bytes buffer_;  // taken on the first Write
  Monitor monitor_;
  // The bytes the thread is to hash (buffer_'s or the caller's): they are its while not empty.
  std::span<const uint8_t> pending_;
  bool finishing_ = false, stopping_ = false;
  Sha256 hash_;  // the thread's until it has ended
  std::thread thread_;
};

// The SHA-256 of a whole file, read through `buffer`; `onBytes` (may be empty) is told each
// chunk's size, and its false stops the hashing with kStopped.
Result<Sha256Digest> HashFile(FileSystem& fs, std::string_view path, Bytes& buffer,
                              const std::function<bool(uint64_t)>& onBytes);
// The same, of a file already open.
Result<Sha256Digest> HashOpenFile(ReadFile& file, Bytes& buffer,
                                  const std::function<bool(uint64_t)>& onBytes);

}  // namespace tilv2
