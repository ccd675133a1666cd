// Simplification of a delta's records before they are coded.
#include "engine/builder/delta_records.h"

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

}  // namespace tilv2
