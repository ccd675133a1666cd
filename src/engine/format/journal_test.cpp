// The journal's reader mirrors its writer; a torn or foreign record is never taken as done.
#include "engine/format/journal.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/common/crc32.h"
#include "engine/common/relative_path.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

Journal SampleJournal() {
  Journal journal;
  journal.patchId[0] = 0xAB;
  JournalStep modify{StepKind::kModify, "TLData/Res/Objects/objects.package", 100, {}, 120, {}};
  modify.oldHash[1] = 1;
  modify.newHash[2] = 2;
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

// The same journal with its steps known by SHA-256, as an engine that knew contents by it wrote
// them: each hash field whole (here the content hash and zeros, with `change` made to it).
Journal AsSha256Journal(Journal journal,
                        const std::function<void(std::vector<JournalStep>&)>& change = {}) {
  for (JournalStep& step : journal.steps) {
    step.sha256Hashes = true;
    std::copy(step.oldHash.begin(), step.oldHash.end(), step.oldSha256.begin());
    std::copy(step.newHash.begin(), step.newHash.end(), step.newSha256.begin());
    step.oldHash = step.newHash = ContentDigest{};
  }
  if (change) change(journal.steps);
  return journal;
}

// A step's flag bit 1 says its 32-byte hash fields hold content hashes, then zeros; a step
// without it holds SHA-256s and reads back as such. One plan's steps are all of one kind: a mix
// is damage, as a content-hash field whose tail is not zero is. The records are otherwise sound
// (CRC written again).
TEST(Journal, StepsOfEitherHashKindReadBackUnmixedAndContentHashTailsMustBeZero) {
  const Journal journal = SampleJournal();
  const Bytes plan = WriteJournalPlan(journal);
  // The steps start after the record header (12 bytes), the patch id and the step count; a
  // step's old hash field after kind, flags, path length, path and size, its new one after that
  // field and the new size.
  std::vector<size_t> stepAt;
  for (size_t at = 12 + 32 + 4; const JournalStep& step : journal.steps) {
    stepAt.push_back(at);
    at += JournalStepBytes(step.path.size());
  }
  const size_t oldField = stepAt[0] + 4 + journal.steps[0].path.size() + 8;
  const size_t newField = oldField + 32 + 8;
  const auto clearFlag = [&](Bytes& b, size_t step) { b[stepAt[step] + 1] &= uint8_t(~2); };
  const auto clearEveryFlag = [&](Bytes& b) {
    for (size_t i = 0; i < stepAt.size(); ++i) clearFlag(b, i);
  };
  const struct {
    const char* what;
    std::function<void(Bytes&)> change;
    Status status;
    Journal expected;
  } kCases[] = {
      {"as written", [](Bytes&) {}, Status::kOk, journal},
      {"no step with the content-hash flag", clearEveryFlag, Status::kOk, AsSha256Journal(journal)},
      {"SHA-256 fields are whole",
       [&](Bytes& b) {
         clearEveryFlag(b);
         b[oldField + 16] = 1;
         b[newField + 31] = 2;
       },
       Status::kOk,
       AsSha256Journal(journal,
                       [](std::vector<JournalStep>& steps) {
                         steps[0].oldSha256[16] = 1;
                         steps[0].newSha256[31] = 2;
                       })},
      {"the first step without the flag",
       [&](Bytes& b) { clearFlag(b, 0); },
       Status::kChecksumMismatch,
       {}},
      {"a later step without the flag",
       [&](Bytes& b) { clearFlag(b, stepAt.size() - 1); },
       Status::kChecksumMismatch,
       {}},
      {"every step but one without the flag",
       [&](Bytes& b) {
         clearEveryFlag(b);
         b[stepAt[2] + 1] |= 2;
       },
       Status::kChecksumMismatch,
       {}},
      {"an old hash field's tail not zero",
       [&](Bytes& b) { b[oldField + 16] = 1; },
       Status::kChecksumMismatch,
       {}},
      {"a new hash field's tail not zero",
       [&](Bytes& b) { b[newField + 31] = 1; },
       Status::kChecksumMismatch,
       {}},
      {"an unknown flag", [&](Bytes& b) { b[stepAt[0] + 1] |= 4; }, Status::kChecksumMismatch, {}},
  };
  for (const auto& testCase : kCases) {
    Bytes bytes = plan;
    ASSERT_EQ(bytes[stepAt[0] + 1], 2) << "the first step is not where the test expects it";
    ASSERT_EQ(bytes[stepAt[4] + 1], 3) << "the short step is not where the test expects it";
    testCase.change(bytes);
    const size_t crcAt = bytes.size() - 4;
    const uint32_t crc = Crc32(ByteView(bytes).subspan(4, crcAt - 4));
    for (size_t i = 0; i < 4; ++i) bytes[crcAt + i] = uint8_t(crc >> (8 * i));
    Result<Journal> parsed = ParseJournal(bytes);
    ASSERT_EQ(parsed.status(), testCase.status) << testCase.what;
    if (!parsed.ok()) continue;
    EXPECT_EQ(*parsed, testCase.expected) << testCase.what;
    // The writer lays a journal of either kind out as it is read.
    EXPECT_TRUE(WriteJournalPlan(testCase.expected) == bytes) << testCase.what;
  }
}

TEST(Journal, PathsAreCheckedLikeThePatch) {
  Journal journal = SampleJournal();
  journal.steps[1].path = "../outside";
  EXPECT_EQ(ParseJournal(WriteJournalPlan(journal)).status(), Status::kBadPath);
}

}  // namespace
}  // namespace tilv2

namespace tilv2 {
namespace {

// A journal streamed to a file and read back a step at a time, at the limits the patch format
// sets: the most steps with the most path bytes (exactly kMaxJournalPlanBody), the longest
// names and the deepest paths. One byte more than the bound is refused before anything is
// written.
TEST(Journal, PlansAtTheFormatsLimitsReadBack) {
  std::string deep;
  while (deep.size() < kMaxRelativePathBytes - 4) deep += "a/";
  std::string longNames;
  while (longNames.size() + kMaxComponentBytes + 1 < kMaxRelativePathBytes - 4) {
    longNames += std::string(kMaxComponentBytes, 'n') + "/";
  }
  longNames += std::string(kMaxRelativePathBytes - 4 - longNames.size(), 'n');
  const auto numbered = [](const std::string& prefix, size_t number, size_t digits) {
    const std::string text = std::to_string(number);
    return prefix + std::string(digits - text.size(), '0') + text;
  };
  const struct {
    const char* what;
    size_t steps;
    std::function<std::string(size_t)> pathOf;
  } kCases[] = {
      // 2^20 paths of 16 bytes: every byte of a 16 MiB manifest a path's.
      {"most steps and path bytes", kMaxEntryCount,
       [&](size_t i) { return numbered("steps/", i, 10); }},
      {"longest names", 4000, [&](size_t i) { return numbered(longNames, i, 4); }},
      {"deepest paths", 4000, [&](size_t i) { return numbered(deep, i, 4); }},
  };
  for (const auto& testCase : kCases) {
    const auto stepAt = [&](size_t i, JournalStep& step) {
      step = {StepKind(1 + i % 5), testCase.pathOf(i), i, {}, i * 3, {}, i % 2 == 1};
      step.oldHash[i % 16] = uint8_t(i);
      step.newHash[15 - i % 16] = uint8_t(i >> 8);
    };
    Sha256Digest patchId{};
    patchId[3] = 7;
    testing::BytesWriteFile file;
    uint64_t recordBytes = 0;
    ASSERT_EQ(WriteJournalPlan(file, patchId, testCase.steps, stepAt, &recordBytes), Status::kOk)
        << testCase.what;
    EXPECT_EQ(file.bytes.size(), recordBytes) << testCase.what;
    const Bytes mark = WriteJournalCommitMark(patchId);
    file.bytes.insert(file.bytes.end(), mark.begin(), mark.end());

    MemoryReadFile data(file.bytes);
    JournalReader reader(data);
    ASSERT_EQ(reader.Open(), Status::kOk) << testCase.what;
    EXPECT_TRUE(reader.Committed());
    EXPECT_EQ(reader.PatchId(), patchId);
    ASSERT_EQ(reader.StepCount(), testCase.steps) << testCase.what;
    // Backwards, as an undo reads them.
    JournalStep expected;
    for (size_t i = testCase.steps; i-- > 0;) {
      Result<JournalStep> step = reader.Step(i);
      ASSERT_TRUE(step.ok()) << testCase.what << " " << i;
      stepAt(i, expected);
      ASSERT_EQ(*step, expected) << testCase.what << " " << i;
    }
    if (testCase.steps == kMaxEntryCount) {
      EXPECT_EQ(recordBytes, 12 + kMaxJournalPlanBody + 4);
      testing::BytesWriteFile refused;
      const auto oneByteMore = [&](size_t i, JournalStep& step) {
        stepAt(i, step);
        if (i == 0) step.path += "x";
      };
      EXPECT_EQ(WriteJournalPlan(refused, patchId, testCase.steps, oneByteMore),
                Status::kUnsupported);
      EXPECT_TRUE(refused.bytes.empty());
    }
  }
}

}  // namespace
}  // namespace tilv2
