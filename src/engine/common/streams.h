// The stream interfaces the layers pass content through: ByteStream (decoded bytes read in
// order: a block's stream, a stream decoded ahead), ByteSink (where rebuilt content goes: a file,
// a hash, memory) and OutputBlock (which gathers new content into blocks for a sink).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>

#include "engine/common/byte_io.h"
#include "engine/common/status.h"

namespace tilv2 {

// Decoded bytes of one stream, read in order.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills `out` entirely; reading past the stream's size is kBadPatch.
  virtual Status Read(std::span<uint8_t> out) = 0;
  // kOk when every byte of the stream was read.
  virtual Status Finish() const = 0;
  virtual uint64_t Remaining() const = 0;
};

// Where rebuilt content goes, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Writes `data`, which the sink may go on reading until the next Lend or Write, or until it
  // is finished with: the caller leaves the bytes as they are until then. The same as Write
  // unless the sink Borrows.
  virtual Status Lend(std::span<const uint8_t> data) { return Write(data); }
  // Whether Lend saves the sink a copy (a caller then fills two buffers in turn).
  virtual bool Borrows() const { return false; }
  // Waits until the sink reads nothing lent to it any more (before the lender frees it).
  virtual void Reclaim() {}
};

// A sink that keeps everything written to it in memory (the builder's checks, tests, tools).
class BytesSink final : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Status::kOk;
  }
  Bytes bytes;
};

// Called with the number of output bytes produced; returning false stops with kStopped.
using ByteProgress = std::function<bool(uint64_t bytes)>;

// New content is built in one block and handed to the sink a block at a time, however short
// the pieces it is made of are; progress is reported every kProgressStep bytes, so that a cancel
// is seen soon.
class OutputBlock {
 public:
  static constexpr size_t kBlock = 1u << 20;  // new bytes handed to the sink at a time
  static constexpr size_t kProgressStep = 64 * 1024;

  // A sink that borrows is lent each block, and the next is built in a second one meanwhile.
  OutputBlock(ByteSink& sink, const ByteProgress& onBytes, uint64_t newSize)
      : sink_(sink), onBytes_(onBytes), block_(size_t(std::min<uint64_t>(kBlock, newSize))) {
    if (sink.Borrows() && newSize > block_.size()) spare_.resize(block_.size());
  }
  ~OutputBlock() {
    if (!spare_.empty()) sink_.Reclaim();
  }
  OutputBlock(const OutputBlock&) = delete;
  OutputBlock& operator=(const OutputBlock&) = delete;

  // Free room for at most `length` bytes (at least one while length > 0).
  std::span<uint8_t> Room(uint64_t length) {
    return std::span<uint8_t>(block_.data() + used_,
                              size_t(std::min<uint64_t>(length, block_.size() - used_)));
  }
  // The first `length` bytes of Room() are filled.
  Status Commit(size_t length) {
    used_ += length;
    unreported_ += length;
    if (used_ == block_.size()) {
      if (Status s = Write(); s != Status::kOk) return s;
    }
    return unreported_ >= kProgressStep ? Report() : Status::kOk;
  }
  // Hands on what is held and reports it.
  Status Drain() {
    if (Status s = Write(); s != Status::kOk) return s;
    return Report();
  }

 private:
  Status Write() {
    if (used_ == 0) return Status::kOk;
    const size_t size = used_;
    used_ = 0;
    if (spare_.empty()) return sink_.Write(ByteView(block_.data(), size));
    const Status status = sink_.Lend(ByteView(block_.data(), size));
    block_.swap(spare_);
    return status;
  }
  Status Report() {
    const size_t bytes = unreported_;
    unreported_ = 0;
    return bytes == 0 || !onBytes_ || onBytes_(bytes) ? Status::kOk : Status::kStopped;
  }

  ByteSink& sink_;
  const ByteProgress& onBytes_;
  Bytes block_;
  Bytes spare_;  // the block lent last, when the sink borrows
  size_t used_ = 0;
  size_t unreported_ = 0;
};

}  // namespace tilv2
