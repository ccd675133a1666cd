// The journal's reader mirrors its writer; a torn or foreign record is never taken as done.
#include "journal.h"

#include <gtest/gtest.h>

namespace tilv2 {
namespace {

Journal SampleJournal() {
  Journal journal;
  journal.patchId[0] = 0xAB;
  JournalStep modify{StepKind::kModify, "TLData/Res/Objects/objects.package", 100, {}, 120, {}};
  modify.oldSha256[1] = 1;
  modify.newSha256[2] = 2;
  journal.steps = {{StepKind::kCreateDirectory, "TLData/Maps"},
                   {StepKind::kAdd, "TLData/Maps/a.map", 0, {}, 5, {}},
                   modify,
                   {StepKind::kDelete, "old.dat", 7, {}, 0, {}},
                   {StepKind::kModify, "TLBin/tilv2.exe", 1, {}, 2, {}, true},
                   {StepKind::kRemoveDirectory, "TLData/Old"}};
  return journal;
}

TEST(Journal, ReaderMirrorsWriter) {
  Journal journal = SampleJournal();
  Bytes bytes = WriteJournalPlan(journal);
  Result<Journal> plan = ParseJournal(bytes);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(*plan, journal);

  const Bytes mark = WriteJournalCommitMark(journal.patchId);
  bytes.insert(bytes.end(), mark.begin(), mark.end());
  Result<Journal> committed = ParseJournal(bytes);
  ASSERT_TRUE(committed.ok());
  journal.committed = true;
  EXPECT_EQ(*committed, journal);
}

TEST(Journal, TornOrForeignRecords) {
  const Journal journal = SampleJournal();
  const Bytes plan = WriteJournalPlan(journal);
  const Bytes mark = WriteJournalCommitMark(journal.patchId);

  // A plan cut anywhere, or space given to it and never written (zeros), is torn: the run
  // that wrote it stopped before its first change.
  for (size_t length = 0; length < plan.size(); length += (length + 20 < plan.size() ? 13 : 1)) {
    EXPECT_EQ(ParseJournal(ByteView(plan).first(length)).status(), Status::kBadPatch) << length;
  }
  EXPECT_EQ(ParseJournal(Bytes(plan.size(), 0)).status(), Status::kBadPatch);
  // A whole plan with any byte flipped is damaged, which says nothing of how far its run got;
  // also when the flip makes bodyLength larger than the file, as a cut record's is: every step
  // is there.
  for (size_t at = 0; at < plan.size(); at += (at < 12 ? 1 : 11)) {
    Bytes flipped = plan;
    flipped[at] ^= 0x04;
    EXPECT_EQ(ParseJournal(flipped).status(), Status::kChecksumMismatch) << at;
  }
  Bytes garbage(plan.size(), 'x');
  EXPECT_EQ(ParseJournal(garbage).status(), Status::kChecksumMismatch);
  // A torn commit mark, a flipped one, or one of another patch does not count.
  for (size_t length = 1; length < mark.size(); ++length) {
    Bytes bytes = plan;
    bytes.insert(bytes.end(), mark.begin(), mark.begin() + length);
    Result<Journal> parsed = ParseJournal(bytes);
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(parsed->committed) << length;
  }
  Sha256Digest otherId = journal.patchId;
  otherId[5] ^= 1;
  const Bytes foreign = WriteJournalCommitMark(otherId);
  Bytes bytes = plan;
  bytes.insert(bytes.end(), foreign.begin(), foreign.end());
  EXPECT_FALSE(ParseJournal(bytes)->committed);
}

TEST(Journal, PathsAreCheckedLikeThePatch) {
  Journal journal = SampleJournal();
  journal.steps[1].path = "../outside";
  EXPECT_EQ(ParseJournal(WriteJournalPlan(journal)).status(), Status::kBadPath);
}

}  // namespace
}  // namespace tilv2
