// A delta's control records as they are stored (docs/patch-format.md, Delta streams): in
// groups of at most kControlGroupRecords records, each group a varint record count (at least 1)
// followed by that many zigzag seeks, then that many add lengths, then that many copy lengths.
// Field after field compresses better than record after record: like values stand together
// (on a 9 MB executable the control stream codes 6% smaller), and a group keeps the reader's
// memory bounded however long the stream is (384 KiB).
//
// A seek is stored against the diagonal of the last long add (DiagonalCoder): after a few
// bytes matched far away, the way back to the long match costs one byte, not another long
// seek (ts-js: 277 -> 258 bytes of control).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/common/status.h"

namespace tilv2 {

struct ControlRecord {
  int64_t seek = 0;
  uint64_t addLength = 0;
  uint64_t copyLength = 0;
};

inline constexpr size_t kControlGroupRecords = 16384;

// An add of at least this many bytes sets the diagonal the following seeks are stored against.
inline constexpr uint64_t kDiagonalMinAdd = 65;

// Turns the records' seeks (from the old cursor) into the values stored and back. A value is
// where the add begins in the old content, minus where it begins in the new content, minus the
// diagonal (the same difference for the last add of kDiagonalMinAdd bytes or more; 0 before
// one). All of it modulo 2^64: a crafted value gives some seek, which the reader of the records
// checks as any other.
class DiagonalCoder {
 public:
  uint64_t Stored(int64_t seek) const {
    return ZigzagEncode(int64_t(Start(seek) - written_ - diagonal_));
  }
  int64_t Seek(uint64_t stored) const {
    return int64_t(written_ + diagonal_ + uint64_t(ZigzagDecode(stored)) - cursor_);
  }
  // Moves past `record`, whose seek is the real one.
  void Advance(const ControlRecord& record) {
    const uint64_t start = Start(record.seek);
    if (record.addLength >= kDiagonalMinAdd) diagonal_ = start - written_;
    cursor_ = start + record.addLength;
    written_ += record.addLength + record.copyLength;
  }

 private:
  uint64_t Start(int64_t seek) const { return cursor_ + uint64_t(seek); }
  uint64_t cursor_ = 0;   // the old cursor before the next record
  uint64_t written_ = 0;  // new bytes before the next record
  uint64_t diagonal_ = 0;
};

// Appends `records` to `control` in groups.
void AppendControlRecords(Bytes& control, std::span<const ControlRecord> records);

// Reads the records back, a group at a time, from any source with `Status ReadVarint(uint64_t&)`
// and `bool AtEnd() const`. A group of no records, or of more than kControlGroupRecords, or cut
// short, is kBadPatch.
template <class Source>
class ControlReader {
 public:
  explicit ControlReader(Source& source) : source_(source) {}

  bool AtEnd() const { return next_ == group_.size() && source_.AtEnd(); }

  Status Read(ControlRecord& record) {
    if (next_ == group_.size()) {
      if (Status s = ReadGroup(); s != Status::kOk) return s;
    }
    record = group_[next_++];
    return Status::kOk;
  }

 private:
  Status ReadGroup() {
    uint64_t count = 0;
    if (Status s = source_.ReadVarint(count); s != Status::kOk) return s;
    if (count == 0 || count > kControlGroupRecords) return Status::kBadPatch;
    group_.resize(size_t(count));
    next_ = 0;
    uint64_t value = 0;
    for (ControlRecord& record : group_) {  // the stored value until the lengths are known
      if (Status s = source_.ReadVarint(value); s != Status::kOk) return s;
      record.seek = int64_t(value);
    }
    for (ControlRecord& record : group_) {
      if (Status s = source_.ReadVarint(record.addLength); s != Status::kOk) return s;
    }
    for (ControlRecord& record : group_) {
      if (Status s = source_.ReadVarint(record.copyLength); s != Status::kOk) return s;
    }
    for (ControlRecord& record : group_) {
      record.seek = coder_.Seek(uint64_t(record.seek));
      coder_.Advance(record);
    }
    return Status::kOk;
  }

  Source& source_;
  DiagonalCoder coder_;
  std::vector<ControlRecord> group_;
  size_t next_ = 0;
};

// A control stream held in memory as a ControlReader source.
class ControlBytes {
 public:
  explicit ControlBytes(ByteReader& reader) : reader_(reader) {}
  bool AtEnd() const { return reader_.AtEnd(); }
  Status ReadVarint(uint64_t& out) {
    return reader_.ReadVarint(out) ? Status::kOk : Status::kBadPatch;
  }

 private:
  ByteReader& reader_;
};

}  // namespace tilv2
