// WriteBuffer: gathers a file's small sequential writes into large blocks for a file layer, so
// that rebuilding a file costs one system call per block rather than one per delta record.
// The layer's WriteFile passes each Write through Append and calls Drain before it flushes or
// closes; the first failure is kept and returned by every later call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "engine/common/status.h"

namespace tilv2 {

class WriteBuffer {
 public:
  static constexpr size_t kBlockSize = 1u << 20;
  // A write at least this long goes straight to the file when nothing is held: no block is
  // taken for a rebuilt file's last, partial block.
  static constexpr size_t kPassThrough = 64 * 1024;
  // Writes all of the given bytes to the file, or returns why not.
  using WriteOut = std::function<Status(std::span<const uint8_t>)>;

  explicit WriteBuffer(WriteOut writeOut) : writeOut_(std::move(writeOut)) {}

  Status Append(std::span<const uint8_t> data) {
    if (status_ != Status::kOk) return status_;
    if (used_ == 0 && data.size() >= kPassThrough) return Keep(writeOut_(data));
    if (!block_) block_ = std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
    while (!data.empty()) {
      const size_t take = std::min(data.size(), kBlockSize - used_);
      std::memcpy(block_.get() + used_, data.data(), take);
      used_ += take;
      data = data.subspan(take);
      if (used_ == kBlockSize) {
        if (Status s = Drain(); s != Status::kOk) return s;
      }
    }
    return Status::kOk;
  }

  // Writes out whatever is held.
  Status Drain() {
    if (status_ != Status::kOk || used_ == 0) return status_;
    const size_t size = used_;
    used_ = 0;
    return Keep(writeOut_(std::span<const uint8_t>(block_.get(), size)));
  }

 private:
  Status Keep(Status status) {
    if (status_ == Status::kOk) status_ = status;
    return status;
  }

  WriteOut writeOut_;
  std::unique_ptr<uint8_t[]> block_;  // allocated on the first small write
  size_t used_ = 0;
  Status status_ = Status::kOk;
};

}  // namespace tilv2
