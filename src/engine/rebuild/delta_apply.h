// Applies a delta: rebuilds new content from old content (read at any offset) and the three
// decoded streams of the delta, writing the result in order to a sink.
//
// The delta is a sequence of control records (stored in groups, control_records.h):
//   seek   (zigzag) moves the old cursor before the record; it must stay within the old file
//   add    bytes = old[cursor..] + diff bytes (bytewise, modulo 256); the cursor advances
//   copy   bytes taken verbatim from the extra stream
// Memory: a cache of the old file (at most 4 MiB), a 1 MiB output block and 16 KiB buffers for
// the control records and the diff runs, plus the decoders' bounded windows and input blocks
// (docs/patch-format.md, Memory).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/common/file_system.h"
#include "engine/format/control_records.h"
#include "engine/format/stream_reader.h"

namespace tilv2 {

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

// Rewrites old bytes before the diff is added to them (a transform's prediction): `bytes`
// holds old[oldPos, oldPos + size), which the record places at new offset `newPos`.
class AddSourceFilter {
 public:
  virtual ~AddSourceFilter() = default;
  // A failure stops the delta with it.
  virtual Status Filter(uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const = 0;
};

// The old bytes a delta's adds take, read on a thread of its own ahead of the delta, in the
// order its records take them (records held in memory, as a transform needs them anyway):
// copying the old file out of the page cache is otherwise much of the delta's own time. The
// thread reads the old file alone while it runs; it holds the delta's cache of the old file
// and eight 128 KiB chunks.
class OldReadAhead {
 public:
  // Null where no thread can be had. `records` is the control stream's records, as the delta
  // reads them.
  static std::unique_ptr<OldReadAhead> Start(ReadFile& old, ByteView records, uint64_t newSize);
  ~OldReadAhead();  // stops the thread wherever it is
  OldReadAhead(const OldReadAhead&) = delete;
  OldReadAhead& operator=(const OldReadAhead&) = delete;

  // The next of the adds' old bytes: at most `length` of them (at least one while
  // length > 0), valid until the next call. Past the records' end, or past a record the delta
  // itself refuses, kBadPatch.
  Result<ByteView> Next(size_t length);

 private:
  class Reader;
  explicit OldReadAhead(std::unique_ptr<Reader> reader);
  std::unique_ptr<Reader> reader_;
};

// kOk when exactly `newSize` bytes were written and every stream was used up exactly.
// `filter` may be null (no transform). With `ahead` (started on the same records) the old
// bytes come from it instead of from `old`.
Status ApplyDelta(ReadFile& old, ByteStream& control, ByteStream& diff, ByteStream& extra,
                  uint64_t newSize, ByteSink& out, const ByteProgress& onBytes,
                  const AddSourceFilter* filter = nullptr, OldReadAhead* ahead = nullptr);

// Copies a whole-content payload to the sink.
Status CopyContent(ByteStream& content, uint64_t newSize, ByteSink& out,
                   const ByteProgress& onBytes);

// The diff stream as it is stored: runs, each a varint count of zero bytes, a varint count of
// bytes that follow as they are, then those bytes; every run holds at least one byte. A run
// of bytes as they are ends where kDiffRunMinZeros zeros follow. The stored form is at most
// three bytes per diff byte (MaxDiffRunsSize, patch_format.h).
inline constexpr size_t kDiffRunMinZeros = 4096;
Bytes EncodeDiffRuns(ByteView diff);

// Codes diff bytes as runs as they come, in pieces of any size: the runs are those
// EncodeDiffRuns makes of all the pieces together.
class DiffRunsWriter {
 public:
  explicit DiffRunsWriter(Bytes& out) : out_(out) {}
  void Zeros(uint64_t count);
  void Append(ByteView bytes);  // any bytes, zeros among them
  // Writes the last run; the writer is then empty again.
  void Finish();

 private:
  void EndRun();

  Bytes& out_;
  uint64_t zeros_ = 0;  // the zeros that begin the run being written
  Bytes literals_;      // its bytes as they are, so far
  uint64_t quiet_ = 0;  // zeros after them, not yet known to stay among them
};

}  // namespace tilv2
