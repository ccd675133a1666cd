// Simplification of a delta's records before they are coded.
#include "engine/builder/delta_records.h"

#include <algorithm>

#include "engine/common/byte_io.h"
#include "engine/format/control_records.h"

namespace tilv2 {
namespace {

// Adds short enough to drop never set the diagonal seeks are stored against, so dropping one
// leaves the next record's seek as it is.
static_assert(kMaxDroppedAdd < kDiagonalMinAdd);

// The bytes of a seek to `oldStart` for an add whose new bytes begin at `newStart`, stored
// against `diagonal` (control_records.h).
size_t SeekSize(uint64_t oldStart, uint64_t newStart, uint64_t diagonal) {
  return VarintSize(ZigzagEncode(int64_t(oldStart - newStart - diagonal)));
}

}  // namespace

std::vector<DeltaRecord> SimplifiedRecords(const std::vector<DeltaRecord>& records, ByteView old,
                                           ByteView newData, double weight) {
  std::vector<DeltaRecord> out;
  out.reserve(records.size());
  uint64_t cursor = 0;    // where the records in `out` leave the old cursor
  uint64_t newPos = 0;    // where `record`'s new bytes begin
  uint64_t backNew = 0;   // where the new bytes of out.back() begin
  uint64_t diagonal = 0;  // the diagonal after the records in `out`
  const auto settle = [&]() {
    if (out.back().addLength >= kDiagonalMinAdd) diagonal = out.back().oldStart - backNew;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const DeltaRecord& record = records[i];
    const uint64_t recordNew = newPos;
    newPos += record.addLength + record.copyLength;
    if (!out.empty() && record.addLength != 0) {
      DeltaRecord& previous = out.back();
      if (previous.copyLength == 0 && record.oldStart == cursor) {
        previous.addLength += record.addLength;
        previous.copyLength = record.copyLength;
        cursor += record.addLength;
        settle();
        continue;
      }
      if (record.addLength <= kMaxDroppedAdd) {
        const uint64_t merged = previous.copyLength + record.addLength + record.copyLength;
        const int64_t saved =
            int64_t(SeekSize(record.oldStart, recordNew, diagonal) + VarintSize(record.addLength) +
                    VarintSize(record.copyLength) + VarintSize(previous.copyLength)) -
            int64_t(VarintSize(merged));
        uint64_t differing = 0;
        for (uint64_t k = 0; k < record.addLength; ++k) {
          differing += old[size_t(record.oldStart + k)] != newData[size_t(recordNew + k)];
        }
        if (double(saved) + double(differing) > weight * double(record.addLength)) {
          previous.copyLength = merged;
          continue;
        }
      }
    }
    out.push_back(record);
    backNew = recordNew;
    settle();
    if (record.addLength) cursor = record.oldStart + record.addLength;
  }
  return out;
}

std::vector<DeltaRecord> LiteralWhereSiblingIs(const std::vector<DeltaRecord>& records,
                                               ByteView old, ByteView newData,
                                               std::span<const NewRange> siblingExtra) {
  std::vector<DeltaRecord> out;
  out.reserve(records.size());
  // Extra bytes after what `out` holds: onto its last record, or a record of its own first.
  const auto addExtra = [&](uint64_t start, uint64_t length) {
    if (length == 0) return;
    if (out.empty()) {
      out.push_back({start, 0, length});
    } else {
      out.back().copyLength += length;
    }
  };
  size_t next = 0;      // the first range that may still overlap a record
  uint64_t newPos = 0;  // where the record's new bytes begin
  for (const DeltaRecord& record : records) {
    const uint64_t addEnd = newPos + record.addLength;
    uint64_t taken = 0;  // the add's bytes already in `out`
    while (next < siblingExtra.size() && siblingExtra[next].end <= newPos) ++next;
    for (size_t r = next; r < siblingExtra.size() && siblingExtra[r].begin < addEnd; ++r) {
      const uint64_t from = std::max(siblingExtra[r].begin, newPos) - newPos;
      const uint64_t to = std::min(siblingExtra[r].end, addEnd) - newPos;
      if (to - from < kMinSiblingRun) continue;
      uint64_t differing = 0;
      for (uint64_t i = from; i < to; ++i) {
        differing += old[size_t(record.oldStart + i)] != newData[size_t(newPos + i)];
      }
      if (differing * kSiblingMismatchShare < to - from) continue;
      if (from > taken) out.push_back({record.oldStart + taken, from - taken, 0});
      addExtra(record.oldStart + taken, to - from);
      taken = to;
    }
    if (taken < record.addLength) {
      out.push_back({record.oldStart + taken, record.addLength - taken, record.copyLength});
    } else {
      addExtra(record.oldStart + taken, record.copyLength);
    }
    newPos = addEnd + record.copyLength;
  }
  return out;
}

}  // namespace tilv2
