// Control records in groups: they read back exactly whatever their number, and a group that
// is empty, too large or cut short is refused.
#include "engine/format/control_records.h"

#include <gtest/gtest.h>

#include "engine/common/result.h"

namespace tilv2 {
namespace {

std::vector<ControlRecord> Numbered(size_t count) {
  std::vector<ControlRecord> records;
  for (size_t i = 0; i < count; ++i) {
    records.push_back({int64_t(i % 7) - 3, i * 1000003, i % 2 ? i : 0});
  }
  return records;
}

Result<std::vector<ControlRecord>> ReadAllRecords(ByteView control) {
  ByteReader reader(control);
  ControlBytes bytes(reader);
  ControlReader<ControlBytes> records(bytes);
  std::vector<ControlRecord> out;
  while (!records.AtEnd()) {
    ControlRecord record;
    if (Status s = records.Read(record); s != Status::kOk) return s;
    out.push_back(record);
  }
  return out;
}

TEST(ControlRecords, ReadBackExactlyAcrossGroups) {
  for (const size_t count : {size_t(0), size_t(1), kControlGroupRecords, kControlGroupRecords + 1,
                             3 * kControlGroupRecords + 17}) {
    const std::vector<ControlRecord> records = Numbered(count);
    Bytes control;
    AppendControlRecords(control, records);
    Result<std::vector<ControlRecord>> back = ReadAllRecords(control);
    ASSERT_TRUE(back.ok()) << count;
    ASSERT_EQ(back->size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ((*back)[i].seek, records[i].seek) << i;
      EXPECT_EQ((*back)[i].addLength, records[i].addLength) << i;
      EXPECT_EQ((*back)[i].copyLength, records[i].copyLength) << i;
    }
  }
  // Field after field: one group of two records is its count, two seeks, two adds, two copies.
  // A seek is stored as where its add begins in the old content less where it begins in the
  // new: the second add begins at 5 in both.
  Bytes two;
  AppendControlRecords(two, std::vector<ControlRecord>{{-1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(two, (Bytes{2, 1, 0, 2, 5, 3, 6}));
}

TEST(ControlRecords, ASeekBackToTheLastLongMatchCostsOneByte) {
  // A long add from old 1000 to new 0, a few bytes matched far away, then the long match again
  // where it left off: the last seek is long, but stored against the long add's diagonal it is
  // 0. A short add sets no diagonal: after it, seeks are stored against the long one's still.
  const std::vector<ControlRecord> records = {
      {1000, 200, 4}, {6000, 10, 0}, {-(6000 + 10) + 14, 40, 2}, {30, 8, 0}, {-28, 100, 0}};
  Bytes control;
  AppendControlRecords(control, records);
  ByteReader reader(control);
  uint64_t count = 0, seeks[5] = {};
  ASSERT_TRUE(reader.ReadVarint(count));
  ASSERT_EQ(count, 5u);
  for (uint64_t& seek : seeks) ASSERT_TRUE(reader.ReadVarint(seek));
  EXPECT_EQ(ZigzagDecode(seeks[0]), 1000);
  EXPECT_EQ(ZigzagDecode(seeks[1]), 6000 - 4);
  EXPECT_EQ(seeks[2], 0u);
  EXPECT_EQ(ZigzagDecode(seeks[3]), 30 - 2);
  EXPECT_EQ(seeks[4], 0u);
  Result<std::vector<ControlRecord>> back = ReadAllRecords(control);
  ASSERT_TRUE(back.ok());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ((*back)[i].seek, records[i].seek) << i;
}

TEST(ControlRecords, RefusesMalformedGroups) {
  const struct {
    const char* what;
    Bytes control;
  } kCases[] = {
      {"a group of no records", {0x00}},
      {"a group larger than allowed", {0x81, 0x80, 0x01, 0, 0, 0}},  // 16385
      {"a group cut short", {0x02, 0, 0, 1, 1, 0}},
      {"a count cut short", {0x80}},
  };
  for (const auto& testCase : kCases) {
    EXPECT_EQ(ReadAllRecords(testCase.control).status(), Status::kBadPatch) << testCase.what;
  }
}

}  // namespace
}  // namespace tilv2
