// The streaming delta applier.
#include "engine/rebuild/delta_apply.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/common/byte_io.h"
#include "engine/common/monitor.h"
#include "engine/format/control_records.h"

namespace tilv2 {
namespace {

// Old content is read in aligned blocks of one page, kept in sets of two blocks (4 MiB in
// all); where a read goes on from blocks the cache holds, the next blocks come with it. Small
// blocks because a delta of a large executable jumps between many places of the old file, most
// of them read only briefly: with 64 KiB blocks most of each block read went unused (15.7 GB
// read for a 297 MB output), with pages and growing read-ahead 1.4 GB.
constexpr size_t kOldBlock = 4 * 1024;
constexpr size_t kOldSets = 512;
constexpr size_t kOldReadAhead = 64;  // at most this many blocks are read at once

// bytes[i] += old[i] for each i, modulo 256. Eight bytes at a time in one word: the low seven
// bits of every byte add without carrying into the next byte, and the top bits are added
// without carry by exclusive or. (Also fast where the compiler may not use vector units.)
void AddBytes(uint8_t* bytes, const uint8_t* old, size_t count) {
  constexpr uint64_t kLow = 0x7f7f7f7f7f7f7f7full, kHigh = ~kLow;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, bytes + i, 8);
    std::memcpy(&b, old + i, 8);
    const uint64_t sum = ((a & kLow) + (b & kLow)) ^ ((a ^ b) & kHigh);
    std::memcpy(bytes + i, &sum, 8);
  }
  for (; i < count; ++i) bytes[i] = uint8_t(bytes[i] + old[i]);
}

// A cache of the old file: aligned blocks in sets of two ways, the one used less recently
// replaced first. A delta reads the old file forward in many places at once (code, data and
// resources of an executable move apart between versions); the cache keeps each place's
// current block. Each way is one array of consecutive sets, so a miss on the block after
// blocks the cache holds, a read going on, reads several blocks at once. Memory is taken from the
// system as blocks are first written, so a small old file costs only its size.
class OldBlocks {
 public:
  explicit OldBlocks(ReadFile& file) : file_(file), fileSize_(file.Size()) {}

  // Up to `length` bytes from `offset` (at least one while length > 0); offset < Size().
  Result<ByteView> View(uint64_t offset, size_t length) {
    const uint64_t index = offset / kOldBlock;
    const size_t set = size_t(index % kOldSets);
    int way = slots_[0][set].index == index ? 0 : slots_[1][set].index == index ? 1 : -1;
    if (way < 0) {
      way = slots_[0][set].lastUse <= slots_[1][set].lastUse ? 0 : 1;
      if (Status s = Fill(way, set, index); s != Status::kOk) return s;
    }
    Slot& slot = slots_[way][set];
    slot.lastUse = ++uses_;
    const size_t at = size_t(offset - index * kOldBlock);
    return ByteView(Block(way, set) + at, std::min(length, slot.size - at));
  }

 private:
  static constexpr uint64_t kNoBlock = ~uint64_t(0);
  struct Slot {
    uint64_t index = kNoBlock;
    size_t size = 0;
    uint64_t lastUse = 0;
  };

  uint8_t* Block(int way, size_t set) { return ways_[way].get() + set * kOldBlock; }
  bool Holds(uint64_t index) const {
    const size_t set = size_t(index % kOldSets);
    return slots_[0][set].index == index || slots_[1][set].index == index;
  }

  // Reads block `index` into `way` of `set`, and the blocks after it into the following sets of
  // the same way when the read carries on from blocks the cache holds.
  Status Fill(int way, size_t set, uint64_t index) {
    if (!ways_[way]) ways_[way] = std::make_unique_for_overwrite<uint8_t[]>(kOldSets * kOldBlock);
    const uint64_t start = index * kOldBlock;
    const uint64_t blocksLeft = (fileSize_ - start + kOldBlock - 1) / kOldBlock;
    // A read that goes on from blocks the cache holds reads ahead twice as far as it has come,
    // so a long run is read in large pieces and a short one wastes little.
    size_t run = 0;
    while (run < kOldReadAhead && index > run && Holds(index - 1 - run)) ++run;
    const size_t count = size_t(std::min<uint64_t>(
        {std::max<size_t>(1, 2 * run), kOldReadAhead, kOldSets - set, blocksLeft}));
    const size_t size = size_t(std::min<uint64_t>(count * kOldBlock, fileSize_ - start));
    for (size_t k = 0; k < count; ++k) slots_[way][set + k].index = kNoBlock;
    if (Status s = file_.ReadAt(start, std::span<uint8_t>(Block(way, set), size));
        s != Status::kOk) {
      return s;
    }
    for (size_t k = 0; k < count; ++k) {
      Slot& slot = slots_[way][set + k];
      slot.index = index + k;
      slot.size = std::min(kOldBlock, size - k * kOldBlock);
      slot.lastUse = uses_;  // read ahead, not yet used
    }
    return Status::kOk;
  }

  ReadFile& file_;
  const uint64_t fileSize_;
  std::array<std::unique_ptr<uint8_t[]>, 2> ways_;
  std::array<std::array<Slot, kOldSets>, 2> slots_;
  uint64_t uses_ = 0;
};

// A stream read through a 16 KiB buffer, as varints and as bytes added to others.
class BufferedStream {
 public:
  explicit BufferedStream(ByteStream& reader) : reader_(reader) {}

  bool AtEnd() const { return pos_ == size_ && reader_.Remaining() == 0; }

  Status ReadVarint(uint64_t& out) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t byte = 0;
      if (Status s = ReadByte(byte); s != Status::kOk) return s;
      if (shift == 63 && byte > 1) return Status::kBadPatch;
      value |= uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        out = value;
        return Status::kOk;
      }
    }
    return Status::kBadPatch;
  }

  // Adds the next `out.size()` bytes to `out` (AddBytes); running past the end is kBadPatch.
  Status AddTo(std::span<uint8_t> out) {
    while (!out.empty()) {
      if (pos_ == size_) {
        if (Status s = Refill(); s != Status::kOk) return s;
      }
      const size_t take = std::min(out.size(), size_ - pos_);
      AddBytes(out.data(), buffer_.data() + pos_, take);
      pos_ += take;
      out = out.subspan(take);
    }
    return Status::kOk;
  }

  Status Finish() const { return pos_ == size_ ? reader_.Finish() : Status::kBadPatch; }

 private:
  Status ReadByte(uint8_t& out) {
    if (pos_ == size_) {
      if (Status s = Refill(); s != Status::kOk) return s;
    }
    out = buffer_[pos_++];
    return Status::kOk;
  }
  // With the buffer used up: fills it from the stream; nothing left is kBadPatch.
  Status Refill() {
    const size_t take = size_t(std::min<uint64_t>(buffer_.size(), reader_.Remaining()));
    if (take == 0) return Status::kBadPatch;
    if (Status s = reader_.Read(std::span<uint8_t>(buffer_.data(), take)); s != Status::kOk) {
      return s;
    }
    pos_ = 0;
    size_ = take;
    return Status::kOk;
  }

  ByteStream& reader_;
  std::array<uint8_t, 16 * 1024> buffer_{};
  size_t pos_ = 0;
  size_t size_ = 0;
};

// The diff bytes of a delta, stored as runs: a run of zero bytes, then bytes as they are
// (EncodeDiffRuns). Most of a diff is zeros, which then cost nothing to store or to decode.
class DiffRuns {
 public:
  explicit DiffRuns(ByteStream& reader) : stream_(reader) {}

  // Adds the next `out.size()` diff bytes to `out`: a zero run leaves its bytes as they are.
  Status AddTo(std::span<uint8_t> out) {
    while (!out.empty()) {
      if (zeros_ == 0 && literals_ == 0) {
        if (Status s = stream_.ReadVarint(zeros_); s != Status::kOk) return s;
        if (Status s = stream_.ReadVarint(literals_); s != Status::kOk) return s;
        // Every run yields a byte, so the runs are bounded by the output.
        if (zeros_ == 0 && literals_ == 0) return Status::kBadPatch;
      }
      if (zeros_ > 0) {
        const size_t take = size_t(std::min<uint64_t>(zeros_, out.size()));
        zeros_ -= take;
        out = out.subspan(take);
        continue;
      }
      const size_t take = size_t(std::min<uint64_t>(literals_, out.size()));
      if (Status s = stream_.AddTo(out.first(take)); s != Status::kOk) return s;
      literals_ -= take;
      out = out.subspan(take);
    }
    return Status::kOk;
  }

  // kOk when the last run was used up exactly and nothing follows it.
  Status Finish() const {
    if (zeros_ != 0 || literals_ != 0) return Status::kBadPatch;
    return stream_.Finish();
  }

 private:
  BufferedStream stream_;
  uint64_t zeros_ = 0, literals_ = 0;
};

// Where a record leaves the old cursor, and whether its lengths fit what is left of the old
// and new contents: every length is checked before anything is read. A record that writes
// nothing is never needed (its seek joins the next record's), and refusing it bounds the work
// by the output, where progress and stop requests are seen. The delta and its read-ahead
// place records alike.
bool PlaceRecord(const ControlRecord& record, uint64_t oldSize, uint64_t newSize, uint64_t& cursor,
                 uint64_t written) {
  if (record.addLength == 0 && record.copyLength == 0) return false;
  if (record.seek < 0 ? uint64_t(-(record.seek + 1)) + 1 > cursor
                      : uint64_t(record.seek) > oldSize - cursor) {
    return false;
  }
  cursor = uint64_t(int64_t(cursor) + record.seek);
  return record.addLength <= oldSize - cursor && record.addLength <= newSize - written &&
         record.copyLength <= newSize - written - record.addLength;
}

}  // namespace

// The thread fills chunks in turn with the adds' old bytes; the delta takes them in the same
// turn. A chunk is filled again once the delta has gone on to the next.
class OldReadAhead::Reader {
 public:
  Reader(ReadFile& old, ByteView records, uint64_t newSize)
      : old_(old), records_(records), newSize_(newSize) {
    for (Chunk& chunk : chunks_) chunk.bytes = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  }
  ~Reader() {
    {
      MonitorLock lock(monitor_);
      stopping_ = true;
    }
    monitor_.WakeAll();
    if (thread_.joinable()) thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  Result<ByteView> Next(size_t length) {
    if (length == 0) return ByteView();
    if (taken_ == ready_.size) {
      MonitorLock lock(monitor_);
      if (holding_) {  // the delta is done with the chunk it took last
        holding_ = false;
        ++consumed_;
        monitor_.WakeAll();
      }
      while (filled_ == consumed_ && !ended_) monitor_.Wait();
      if (filled_ == consumed_) return end_;
      ready_ = {chunks_[consumed_ % kChunks].bytes.get(), chunks_[consumed_ % kChunks].size};
      holding_ = true;
      taken_ = 0;
    }
    const size_t take = std::min(length, ready_.size - taken_);
    const ByteView view(ready_.data + taken_, take);
    taken_ += take;
    return view;
  }

 private:
  static constexpr size_t kChunk = 128 * 1024;
  static constexpr size_t kChunks = 8;
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };
  struct Ready {
    const uint8_t* data = nullptr;
    size_t size = 0;
  };

  void Run() {
    const Status end = Produce();
    {
      MonitorLock lock(monitor_);
      end_ = end == Status::kOk ? Status::kBadPatch : end;  // the delta asked past its records
      ended_ = true;
    }
    monitor_.WakeAll();
  }

  // kOk at the records' end; kStopped when the delta went first.
  Status Produce() {
    OldBlocks window(old_);
    ByteReader reader(records_);
    ControlBytes source(reader);
    ControlReader<ControlBytes> records(source);
    const uint64_t oldSize = old_.Size();
    uint64_t cursor = 0, written = 0;
    Chunk* chunk = nullptr;
    while (!records.AtEnd()) {
      ControlRecord record;
      if (Status s = records.Read(record); s != Status::kOk) return Publish(chunk, s);
      if (!PlaceRecord(record, oldSize, newSize_, cursor, written)) {
        return Publish(chunk, Status::kBadPatch);
      }
      for (uint64_t left = record.addLength; left > 0;) {
        if (chunk == nullptr) {
          chunk = NextFree();
          if (chunk == nullptr) return Status::kStopped;
          chunk->size = 0;
        }
        Result<ByteView> bytes =
            window.View(cursor, size_t(std::min<uint64_t>(left, kChunk - chunk->size)));
        if (!bytes.ok()) return Publish(chunk, bytes.status());
        std::memcpy(chunk->bytes.get() + chunk->size, bytes->data(), bytes->size());
        chunk->size += bytes->size();
        cursor += bytes->size();
        left -= bytes->size();
        if (chunk->size == kChunk) {
          Publish(chunk, Status::kOk);
          chunk = nullptr;
        }
      }
      written += record.addLength + record.copyLength;
    }
    return Publish(chunk, Status::kOk);
  }

  // Hands the chunk (if any, and not empty) to the delta; returns `status`.
  Status Publish(Chunk* chunk, Status status) {
    if (chunk != nullptr && chunk->size > 0) {
      {
        MonitorLock lock(monitor_);
        ++filled_;
      }
      monitor_.WakeAll();
    }
    return status;
  }

  // The chunk to fill next, once the delta is done with it; null when stopping.
  Chunk* NextFree() {
    MonitorLock lock(monitor_);
    while (!stopping_ && filled_ - consumed_ == kChunks) monitor_.Wait();
    return stopping_ ? nullptr : &chunks_[filled_ % kChunks];
  }

  ReadFile& old_;
  const ByteView records_;
  const uint64_t newSize_;
  std::array<Chunk, kChunks> chunks_;
  // The delta's own.
  Ready ready_;
  size_t taken_ = 0;
  bool holding_ = false;  // it holds chunk consumed_
  Monitor monitor_;       // guards what follows
  uint64_t filled_ = 0;   // chunks handed to the delta
  uint64_t consumed_ = 0;
  bool ended_ = false;
  Status end_ = Status::kOk;  // why no more chunks come, once ended_
  bool stopping_ = false;
  std::thread thread_;
};

std::unique_ptr<OldReadAhead> OldReadAhead::Start(ReadFile& old, ByteView records,
                                                  uint64_t newSize) {
  auto reader = std::make_unique<Reader>(old, records, newSize);
  try {
    reader->Start();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<OldReadAhead>(new OldReadAhead(std::move(reader)));
}

OldReadAhead::OldReadAhead(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}
OldReadAhead::~OldReadAhead() = default;

Result<ByteView> OldReadAhead::Next(size_t length) { return reader_->Next(length); }

void DiffRunsWriter::Zeros(uint64_t count) {
  if (literals_.empty()) {
    zeros_ += count;
    return;
  }
  quiet_ += count;
  if (quiet_ >= kDiffRunMinZeros) {
    // Enough zeros follow the bytes: they start the next run.
    EndRun();
    zeros_ = quiet_;
    quiet_ = 0;
  }
}

void DiffRunsWriter::Append(ByteView bytes) {
  for (size_t at = 0; at < bytes.size();) {
    size_t zeros = 0;
    while (at + zeros < bytes.size() && bytes[at + zeros] == 0) ++zeros;
    if (zeros > 0) Zeros(zeros);
    at += zeros;
    size_t end = at;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    if (end > at) {
      literals_.insert(literals_.end(), quiet_, 0);  // zeros too few for a run of their own
      quiet_ = 0;
      literals_.insert(literals_.end(), bytes.begin() + ptrdiff_t(at),
                       bytes.begin() + ptrdiff_t(end));
    }
    at = end;
  }
}

void DiffRunsWriter::Finish() {
  literals_.insert(literals_.end(), quiet_, 0);
  quiet_ = 0;
  if (zeros_ > 0 || !literals_.empty()) EndRun();
}

void DiffRunsWriter::EndRun() {
  ByteWriter writer(out_);
  writer.WriteVarint(zeros_);
  writer.WriteVarint(literals_.size());
  writer.WriteBytes(literals_);
  zeros_ = 0;
  literals_.clear();
}

Bytes EncodeDiffRuns(ByteView diff) {
  Bytes runs;
  DiffRunsWriter writer(runs);
  writer.Append(diff);
  writer.Finish();
  return runs;
}

Status ApplyDelta(ReadFile& old, ByteStream& control, ByteStream& diffStream, ByteStream& extra,
                  uint64_t newSize, ByteSink& out, const ByteProgress& onBytes,
                  const AddSourceFilter* filter, OldReadAhead* ahead) {
  DiffRuns diff(diffStream);
  const uint64_t oldSize = old.Size();
  OldBlocks window(old);
  OutputBlock output(out, onBytes, newSize);
  BufferedStream controlBytes(control);
  ControlReader<BufferedStream> records(controlBytes);
  uint64_t cursor = 0;
  uint64_t written = 0;
  while (!records.AtEnd()) {
    ControlRecord record;
    if (Status s = records.Read(record); s != Status::kOk) return s;
    if (!PlaceRecord(record, oldSize, newSize, cursor, written)) return Status::kBadPatch;
    for (uint64_t left = record.addLength; left > 0;) {
      std::span<uint8_t> bytes = output.Room(left);
      Result<ByteView> oldBytes =
          ahead ? ahead->Next(bytes.size()) : window.View(cursor, bytes.size());
      if (!oldBytes.ok()) return oldBytes.status();
      const size_t take = oldBytes->size();
      bytes = bytes.first(take);
      // The old bytes go to the output, a transform rewrites them there (never in the cache),
      // and the diff is added to them: most of a diff is zero runs, which then cost nothing.
      std::memcpy(bytes.data(), oldBytes->data(), take);
      if (filter) {
        if (Status s = filter->Filter(cursor, written, bytes); s != Status::kOk) return s;
      }
      if (Status s = diff.AddTo(bytes); s != Status::kOk) return s;
      if (Status s = output.Commit(take); s != Status::kOk) return s;
      cursor += take;
      written += take;
      left -= take;
    }
    for (uint64_t left = record.copyLength; left > 0;) {
      std::span<uint8_t> bytes = output.Room(left);
      if (Status s = extra.Read(bytes); s != Status::kOk) return s;
      if (Status s = output.Commit(bytes.size()); s != Status::kOk) return s;
      written += bytes.size();
      left -= bytes.size();
    }
  }
  if (written != newSize) return Status::kBadPatch;
  if (Status s = output.Drain(); s != Status::kOk) return s;
  if (Status s = control.Finish(); s != Status::kOk) return s;
  if (Status s = diff.Finish(); s != Status::kOk) return s;
  return extra.Finish();
}

Status CopyContent(ByteStream& content, uint64_t newSize, ByteSink& out,
                   const ByteProgress& onBytes) {
  OutputBlock output(out, onBytes, newSize);
  for (uint64_t left = newSize; left > 0;) {
    std::span<uint8_t> bytes = output.Room(left);
    if (Status s = content.Read(bytes); s != Status::kOk) return s;
    if (Status s = output.Commit(bytes.size()); s != Status::kOk) return s;
    left -= bytes.size();
  }
  if (Status s = output.Drain(); s != Status::kOk) return s;
  return content.Finish();
}

}  // namespace tilv2
