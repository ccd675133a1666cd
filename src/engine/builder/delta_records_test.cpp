// Simplification of a delta's records: which records are joined, which adds become extra bytes.
#include "engine/builder/delta_records.h"

#include <gtest/gtest.h>

#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::RandomBytes;

// The new content the records describe when every add matches the old bytes exactly and the
// copies are `extraByte`: what a delta of these records would rebuild.
Bytes NewOf(const Bytes& old, const std::vector<DeltaRecord>& records, uint8_t extraByte = 7) {
  Bytes out;
  for (const DeltaRecord& record : records) {
    out.insert(out.end(), old.begin() + ptrdiff_t(record.oldStart),
               old.begin() + ptrdiff_t(record.oldStart + record.addLength));
    out.insert(out.end(), size_t(record.copyLength), extraByte);
  }
  return out;
}

TEST(DeltaRecords, SimplifiesWhatCostsMoreThanItMatches) {
  const Bytes old = RandomBytes(100000, 1);
  // A far excursion of `length` bytes between two long adds that continue each other in the
  // old content; it costs a 3-byte seek there and 3 one-byte varints against the 1 its bytes
  // add to the previous copy: 5 bytes. The seek back is stored against the first add's
  // diagonal, and costs one byte with the excursion or without it.
  const auto excursion = [](uint64_t length, uint64_t copy = 0) {
    return std::vector<DeltaRecord>{{0, 5000, 0}, {90000, length, copy}, {5000 + length, 4000, 0}};
  };
  const auto dropped = [](uint64_t length, uint64_t copy = 0) {
    return std::vector<DeltaRecord>{{0, 5000, length + copy}, {5000 + length, 4000, 0}};
  };
  const struct {
    const char* what;
    std::vector<DeltaRecord> records;
    double weight;
    std::vector<DeltaRecord> expected;
    size_t differingBytes = 0;  // of the second record's add, in the new content
  } kCases[] = {
      {"records that continue each other are joined",
       {{0, 1000, 0}, {1000, 500, 3}, {1500, 9, 0}},
       1.0,
       {{0, 1500, 3}, {1500, 9, 0}}},
      {"a join keeps the second record's copy",
       {{10, 100, 0}, {110, 50, 4}, {300, 80, 2}},
       1.0,
       {{10, 150, 4}, {300, 80, 2}}},
      {"one byte matched far away is dropped", excursion(1), 1.0, dropped(1)},
      {"with its copy", excursion(1, 5), 1.0, dropped(1, 5)},
      {"20 bytes at a low weight are dropped", excursion(20), 0.2, dropped(20)},
      {"20 bytes at a high weight are kept", excursion(20), 0.5, excursion(20)},
      {"bytes that differ count for dropping", excursion(20), 0.5, dropped(20), 8},
      {"an add longer than the limit is kept", excursion(kMaxDroppedAdd + 1), 0.0,
       excursion(kMaxDroppedAdd + 1)},
      {"the first record is kept",
       {{90000, 1, 0}, {1, 5000, 0}},
       1.0,
       {{90000, 1, 0}, {1, 5000, 0}}},
      {"copies only are kept", {{0, 0, 10}, {0, 0, 5}}, 1.0, {{0, 0, 10}, {0, 0, 5}}},
  };
  for (const auto& c : kCases) {
    Bytes newData = NewOf(old, c.records);
    uint64_t second = c.records[0].addLength + c.records[0].copyLength;
    for (size_t i = 0; i < c.differingBytes; ++i) newData[size_t(second + 2 * i)] ^= 0xFF;
    const std::vector<DeltaRecord> simplified =
        SimplifiedRecords(c.records, old, newData, c.weight);
    EXPECT_EQ(simplified, c.expected) << c.what;
    uint64_t before = 0, after = 0;
    for (const DeltaRecord& r : c.records) before += r.addLength + r.copyLength;
    for (const DeltaRecord& r : simplified) after += r.addLength + r.copyLength;
    EXPECT_EQ(after, before) << c.what;
  }
}

TEST(DeltaRecords, AddsWhereASiblingCarriesExtraBytesBecomeExtraBytes) {
  const Bytes old = RandomBytes(20000, 2);
  // One long add of old[1000, 5000) at new [0, 4000), then 10 extra bytes, then old[9000, 10000).
  const std::vector<DeltaRecord> records = {{1000, 4000, 10}, {9000, 1000, 0}};
  const struct {
    const char* what;
    std::vector<NewRange> sibling;
    std::vector<DeltaRecord> expected;
    uint64_t differingEvery = 10;  // in the sibling's stretches, one new byte in this many
  } kCases[] = {
      {"a stretch inside an add cuts it, keeping its diagonal",
       {{1000, 1100}},
       {{1000, 1000, 100}, {2100, 2900, 10}, {9000, 1000, 0}}},
      {"a stretch at an add's start joins the previous record's extra bytes",
       {{4010, 4100}},
       {{1000, 4000, 100}, {9090, 910, 0}}},
      {"at the first record's start it is a record of extra bytes",
       {{0, 50}},
       {{1000, 0, 50}, {1050, 3950, 10}, {9000, 1000, 0}}},
      {"a stretch over a whole add and its neighbours' bytes",
       {{3000, 5010}},
       {{1000, 3000, 2010}}},
      {"two stretches in one add",
       {{100, 200}, {300, 400}},
       {{1000, 100, 100}, {1200, 100, 100}, {1400, 3600, 10}, {9000, 1000, 0}}},
      {"stretches over the extra bytes only change nothing", {{4000, 4010}}, records},
      {"a stretch shorter than the minimum is kept as an add",
       {{500, 500 + kMinSiblingRun - 1}},
       records},
      {"a stretch the old bytes match exactly is kept as an add", {{1000, 1100}}, records, 0},
      {"too few differing bytes keep the add", {{1000, 1100}}, records, kSiblingMismatchShare * 2},
  };
  for (const auto& c : kCases) {
    Bytes newData = NewOf(old, records);
    for (const NewRange& range : c.sibling) {
      for (uint64_t i = range.begin; c.differingEvery && i < range.end; i += c.differingEvery) {
        newData[size_t(i)] ^= 0x55;
      }
    }
    const std::vector<DeltaRecord> cut = LiteralWhereSiblingIs(records, old, newData, c.sibling);
    EXPECT_EQ(cut, c.expected) << c.what;
    uint64_t written = 0;
    for (const DeltaRecord& r : cut) {
      EXPECT_TRUE(r.addLength || r.copyLength) << c.what;
      written += r.addLength + r.copyLength;
    }
    EXPECT_EQ(written, newData.size()) << c.what;
  }
}

}  // namespace
}  // namespace tilv2
