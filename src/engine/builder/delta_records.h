// A delta's records as the builder makes them, before they are coded as control records
// (control_records.h): where each add begins in the old content rather than a seek.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/byte_io.h"

namespace tilv2 {

struct DeltaRecord {
  uint64_t oldStart = 0;  // where the record's add begins in the old content
  uint64_t addLength = 0;
  uint64_t copyLength = 0;
  friend bool operator==(const DeltaRecord&, const DeltaRecord&) = default;
};

// Adds of at most this many bytes may be turned into extra bytes (SimplifiedRecords).
inline constexpr uint64_t kMaxDroppedAdd = 64;

// bsdiff's scan leaves records that cost more control bytes than the bytes they match save: a
// few bytes matched far away (at an insertion the scan meets a long match a byte early, or a
// short string that also occurs elsewhere), each paid for with a seek there (the way back to
// the diagonal of the long match before it costs about a byte, control_records.h). Such a record's
// add becomes extra bytes of the record before it when the control bytes (and differing diff bytes)
// it costs exceed `weight` per byte it matches; how much an extra byte costs once compressed
// depends on the content, so the caller tries several weights. Records that continue one another
// with no extra between (segment ends) are joined. `old` and `newData` are the contents the records
// match; a record's new bytes follow the previous record's, and the first record is kept as it is.
std::vector<DeltaRecord> SimplifiedRecords(const std::vector<DeltaRecord>& records, ByteView old,
                                           ByteView newData, double weight);

// A stretch [begin, end) of the new content.
struct NewRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  friend bool operator==(const NewRange&, const NewRange&) = default;
};

// An add within a stretch another delta of the same new content carries as extra bytes becomes
// extra bytes here too when at least this many of its bytes lie in the stretch and at least one
// in kSiblingMismatchShare of them differs from the old: the two extra streams share one
// compression context, so such bytes cost nearly nothing a second time, while the add's diff
// bytes are this delta's own (three releases of a 9 MB executable: 4.7% smaller). An exact match
// stays an add: its diff is zeros.
inline constexpr uint64_t kMinSiblingRun = 8;
inline constexpr uint64_t kSiblingMismatchShare = 50;

// `records` with their adds cut where `siblingExtra` (in order, disjoint) says so. `old` and
// `newData` are the contents the records match; a record's new bytes follow the previous
// record's. The cut pieces keep their diagonal, so the seek between them stores as 0.
std::vector<DeltaRecord> LiteralWhereSiblingIs(const std::vector<DeltaRecord>& records,
                                               ByteView old, ByteView newData,
                                               std::span<const NewRange> siblingExtra);

}  // namespace tilv2
