// The streaming delta applier.
#include "delta_apply.h"

#include <algorithm>
#include <array>

#include "byte_io.h"

namespace tilv2 {
namespace {

// Rebuilds new content in pieces of at most kChunk bytes, so the buffers stay small however large
// the file is. ControlStream turns control bytes into records; ApplyDelta follows them in order,
// for each one summing old and diff bytes, then copying extra bytes to the sink. CopyContent needs
// neither records nor old content. What was written before a failure or a stop stays in the sink,
// so the result counts only after kOk.
constexpr size_t kChunk = 64 * 1024;

// Buffered varint reading from the decoded control stream.
class ControlStream {
 public:
  explicit ControlStream(PayloadReader& reader) : reader_(reader) {}

  // Bytes may still wait in buffer_ after the reader has handed over its last, so both must be
  // used up.
  bool AtEnd() const { return pos_ == size_ && reader_.DecodedRemaining() == 0; }

  Status ReadRecord(ControlRecord& record) {
    uint64_t seek = 0;
    if (Status s = ReadVarint(seek); s != Status::kOk) return s;
    if (Status s = ReadVarint(record.addLength); s != Status::kOk) return s;
    if (Status s = ReadVarint(record.copyLength); s != Status::kOk) return s;
    record.seek = ZigzagDecode(seek);
    return Status::kOk;
  }

 private:
  Status ReadVarint(uint64_t& out) {
    uint64_t value = 0;
    // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t byte = 0;
      if (Status s = ReadByte(byte); s != Status::kOk) return s;
      // The tenth byte lands at shift 63, where one bit is left: a value above 1 would overflow or
      // ask for an eleventh byte.
      if (shift == 63 && byte > 1) return Status::kBadPatch;
      value |= uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        out = value;
        return Status::kOk;
      }
    }
    return Status::kBadPatch;
  }

  Status ReadByte(uint8_t& out) {
    if (pos_ == size_) {
      // Refills only once the buffer is used up, and asks for no more than the stream still holds.
      const size_t take = size_t(std::min<uint64_t>(buffer_.size(), reader_.DecodedRemaining()));
      if (take == 0) return Status::kBadPatch;  // a record runs past the end of the stream
      if (Status s = reader_.Read(std::span<uint8_t>(buffer_.data(), take)); s != Status::kOk) {
        return s;
      }
      pos_ = 0;
      size_ = take;
    }
    out = buffer_[pos_++];
    return Status::kOk;
  }

  PayloadReader& reader_;
  std::array<uint8_t, 4096> buffer_{};
  size_t pos_ = 0;
  size_t size_ = 0;
};

}  // namespace

// The field order must stay the one ReadRecord reads.
void AppendControlRecord(Bytes& control, const ControlRecord& record) {
  ByteWriter writer(control);
  writer.WriteVarint(ZigzagEncode(record.seek));
  writer.WriteVarint(record.addLength);
  writer.WriteVarint(record.copyLength);
}

Status ApplyDelta(ReadFile& old, PayloadReader& control, PayloadReader& diff, PayloadReader& extra,
                  uint64_t newSize, ByteSink& out, const ByteProgress& onBytes,
                  const AddSourceFilter* filter) {
  const uint64_t oldSize = old.Size();
  Bytes oldChunk(kChunk), dataChunk(kChunk);
  ControlStream records(control);
  uint64_t cursor = 0;
  uint64_t written = 0;
  while (!records.AtEnd()) {
    ControlRecord record;
    if (Status s = records.ReadRecord(record); s != Status::kOk) return s;
    // A record that writes nothing is never needed (its seek joins the next record's), and
    // refusing it bounds the work by the output, where progress and stop requests are seen.
    if (record.addLength == 0 && record.copyLength == 0) return Status::kBadPatch;
    // Every length is checked against what is left before anything is read.
    if (record.seek < 0 ? uint64_t(-(record.seek + 1)) + 1 > cursor
                        : uint64_t(record.seek) > oldSize - cursor) {
      // The magnitude is taken as -(seek + 1) + 1 because negating the lowest int64_t would
      // overflow. With the cursor at 10, a seek of -10 passes and -11 ends here.
      return Status::kBadPatch;
    }
    cursor = uint64_t(int64_t(cursor) + record.seek);
    // cursor <= oldSize and written <= newSize hold here, so neither subtraction can wrap.
    if (record.addLength > oldSize - cursor || record.addLength > newSize - written) {
      return Status::kBadPatch;
    }
    for (uint64_t left = record.addLength; left > 0;) {
      const size_t take = size_t(std::min<uint64_t>(kChunk, left));
      std::span<uint8_t> oldBytes(oldChunk.data(), take), bytes(dataChunk.data(), take);
      if (Status s = old.ReadAt(cursor, oldBytes); s != Status::kOk) return s;
      if (Status s = diff.Read(bytes); s != Status::kOk) return s;
      if (filter) filter->Filter(cursor, written, oldBytes);
      // The sum wraps modulo 256: diff 0xFF on old 0x02 gives 0x01.
      for (size_t i = 0; i < take; ++i) bytes[i] = uint8_t(bytes[i] + oldBytes[i]);
      if (Status s = out.Write(bytes); s != Status::kOk) return s;
      cursor += take;
      written += take;
      left -= take;
      if (onBytes && !onBytes(take)) return Status::kStopped;
    }
    // Checked once the add has moved written: with newSize 100 and 60 written, a copy of 41 is
    // refused. Summing both lengths up front could overflow.
    if (record.copyLength > newSize - written) return Status::kBadPatch;
    for (uint64_t left = record.copyLength; left > 0;) {
      const size_t take = size_t(std::min<uint64_t>(kChunk, left));
      std::span<uint8_t> bytes(dataChunk.data(), take);
      if (Status s = extra.Read(bytes); s != Status::kOk) return s;
      if (Status s = out.Write(bytes); s != Status::kOk) return s;
      written += take;
      left -= take;
      if (onBytes && !onBytes(take)) return Status::kStopped;
    }
  }
  // The checks above only keep the output from growing too long; records that end early are caught
  // here.
  if (written != newSize) return Status::kBadPatch;
  if (Status s = control.Finish(); s != Status::kOk) return s;
  if (Status s = diff.Finish(); s != Status::kOk) return s;
  return extra.Finish();
}

// newSize alone sets how much is read; at 0 the loop is skipped and Finish decides the result.
Status CopyContent(PayloadReader& content, uint64_t newSize, ByteSink& out,
                   const ByteProgress& onBytes) {
  Bytes chunk(kChunk);
  for (uint64_t left = newSize; left > 0;) {
    const size_t take = size_t(std::min<uint64_t>(kChunk, left));
    std::span<uint8_t> bytes(chunk.data(), take);
    if (Status s = content.Read(bytes); s != Status::kOk) return s;
    if (Status s = out.Write(bytes); s != Status::kOk) return s;
    left -= take;
    if (onBytes && !onBytes(take)) return Status::kStopped;
  }
  return content.Finish();
}

}  // namespace tilv2
