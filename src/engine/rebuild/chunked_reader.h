// Sequential reads of a file through one bounded chunk, for the reference scans
// (x86_references.h, x64_references.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "engine/common/byte_io.h"
#include "engine/common/file_system.h"
#include "engine/common/result.h"

namespace tilv2 {

inline constexpr size_t kScanChunk = 256 * 1024;

// Sequential reads of a file through one bounded chunk; positions only move forward in
// practice, any position works.
class ChunkedReader {
 public:
  explicit ChunkedReader(ReadFile& file) : file_(file), buffer_(kScanChunk) {}

  // Copies file[pos, pos + out.size()) (within the file) into `out`.
  Status Read(uint64_t pos, std::span<uint8_t> out) {
    for (size_t done = 0; done < out.size();) {
      if (pos + done < base_ || pos + done >= base_ + size_) {
        if (Status s = Load(pos + done); s != Status::kOk) return s;
      }
      const size_t at = size_t(pos + done - base_);
      const size_t take = std::min(out.size() - done, size_ - at);
      std::copy_n(buffer_.data() + at, take, out.data() + done);
      done += take;
    }
    return Status::kOk;
  }

  // file[pos, …) up to the end of what is loaded, at least `least` bytes (least <= kScanChunk,
  // pos + least within the file).
  Result<ByteView> View(uint64_t pos, size_t least) {
    if (pos < base_ || pos + least > base_ + size_) {
      if (Status s = Load(pos); s != Status::kOk) return s;
      if (pos + least > base_ + size_) return Status::kBadPatch;
    }
    return ByteView(buffer_.data() + (pos - base_), size_ - size_t(pos - base_));
  }

  // The file read: a second reader over it keeps its own chunk (two sequential walks through
  // one file, each in its own buffer).
  ReadFile& file() const { return file_; }

  // Byte at `pos`; the caller keeps pos below the file size.
  Status Byte(uint64_t pos, uint8_t& out) { return Read(pos, std::span<uint8_t>(&out, 1)); }

 private:
  Status Load(uint64_t pos) {
    if (pos >= file_.Size()) return Status::kBadPatch;
    base_ = pos;
    size_ = size_t(std::min<uint64_t>(buffer_.size(), file_.Size() - pos));
    return file_.ReadAt(base_, std::span<uint8_t>(buffer_.data(), size_));
  }

  ReadFile& file_;
  Bytes buffer_;
  uint64_t base_ = 0;
  size_t size_ = 0;
};

}  // namespace tilv2
