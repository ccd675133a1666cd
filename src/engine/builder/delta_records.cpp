// Simplification of a delta's records before they are coded.
#include "delta_records.h"

#include "../byte_io.h"

namespace tilv2 {
namespace {

size_t SeekSize(uint64_t to, uint64_t from) {
  return VarintSize(ZigzagEncode(int64_t(to) - int64_t(from)));
}

}  // namespace

std::vector<DeltaRecord> SimplifiedRecords(const std::vector<DeltaRecord>& records, ByteView old,
                                           ByteView newData, double weight) {
  std::vector<DeltaRecord> out;
  out.reserve(records.size());
  uint64_t cursor = 0;  // where the records in `out` leave the old cursor
  uint64_t newPos = 0;  // where `record`'s new bytes begin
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
        continue;
      }
      if (record.addLength <= kMaxDroppedAdd) {
        const uint64_t merged = previous.copyLength + record.addLength + record.copyLength;
        int64_t saved = int64_t(SeekSize(record.oldStart, cursor) + VarintSize(record.addLength) +
                                VarintSize(record.copyLength) + VarintSize(previous.copyLength)) -
                        int64_t(VarintSize(merged));
        if (i + 1 < records.size() && records[i + 1].addLength != 0) {
          saved += int64_t(SeekSize(records[i + 1].oldStart, record.oldStart + record.addLength)) -
                   int64_t(SeekSize(records[i + 1].oldStart, cursor));
        }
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
    if (record.addLength) cursor = record.oldStart + record.addLength;
  }
  return out;
}

}  // namespace tilv2
