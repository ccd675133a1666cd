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

#include <cstdint>
#include <functional>
#include <span>

#include "control_records.h"
#include "file_system.h"
#include "payload_reader.h"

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

// Rewrites old bytes before the diff is added to them (a transform's prediction): `bytes`
// holds old[oldPos, oldPos + size), which the record places at new offset `newPos`.
class AddSourceFilter {
 public:
  virtual ~AddSourceFilter() = default;
  // A failure stops the delta with it.
  virtual Status Filter(uint64_t oldPos, uint64_t newPos, std::span<uint8_t> bytes) const = 0;
};

// kOk when exactly `newSize` bytes were written and every stream was used up exactly.
// `filter` may be null (no transform).
Status ApplyDelta(ReadFile& old, ByteStream& control, ByteStream& diff, ByteStream& extra,
                  uint64_t newSize, ByteSink& out, const ByteProgress& onBytes,
                  const AddSourceFilter* filter = nullptr);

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
