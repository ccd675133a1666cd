// Control records in groups, field after field.
#include "engine/format/control_records.h"

#include <algorithm>

namespace tilv2 {

// Stores records group by group, each as its count, then its seeks, its add lengths and its copy
// lengths; an empty span appends nothing.
void AppendControlRecords(Bytes& control, std::span<const ControlRecord> records) {
  ByteWriter writer(control);
  // One coder runs through all groups, so the diagonal carries over between them, as it does in
  // ControlReader.
  DiagonalCoder coder;
  for (size_t begin = 0; begin < records.size(); begin += kControlGroupRecords) {
    const std::span<const ControlRecord> group =
        records.subspan(begin, std::min(kControlGroupRecords, records.size() - begin));
    writer.WriteVarint(group.size());
    for (const ControlRecord& record : group) {
      writer.WriteVarint(coder.Stored(record.seek));
      coder.Advance(record);
    }
    for (const ControlRecord& record : group) writer.WriteVarint(record.addLength);
    for (const ControlRecord& record : group) writer.WriteVarint(record.copyLength);
  }
}

}  // namespace tilv2
