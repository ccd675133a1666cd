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
#include "engine/common/streams.h"
#include "engine/format/control_records.h"
#include "engine/format/stream_reader.h"

namespace tilv2 {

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
