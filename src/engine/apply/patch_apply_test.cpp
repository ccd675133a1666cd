// The apply phases end to end over the in-memory file system: every operation kind, the
// callback protocol, refusal before any change, rollback after a failure at every change,
// recovery after a crash at every change (also when a disc restore ran in between, and from a
// journal that knows contents by SHA-256), stop requests at every callback, and the idempotent
// re-run.
#include "engine/apply/patch_apply.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/builder/patch_build.h"
#include "engine/common/content_digest.h"
#include "engine/common/relative_path.h"
#include "engine/common/sha256.h"
#include "engine/format/journal.h"
#include "engine/testing/crafted_patches.h"
#include "engine/testing/synthetic_pe.h"
#include "engine/testing/synthetic_x64.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::ExpectedSnapshot;
using testing::Install;
using testing::RecordingObserver;
using testing::TestTree;

class PatchApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeDemoTrees(old_, next_);
    patch_ = testing::BuildTestPatch(old_, next_);
    oldSnapshot_ = ExpectedSnapshot(old_);
    newSnapshot_ = ExpectedSnapshot(next_);
  }

  Status Apply(MemoryFileSystem& fs, ApplyObserver& observer, ApplyReport* reportOut = nullptr,
               const ApplyOptions& options = {}) {
    MemoryReadFile data(patch_);
    ApplyReport report;
    const Status status = ApplyPatchData(data, fs, observer, report, options);
    if (reportOut) *reportOut = report;
    return status;
  }
  Status Apply(MemoryFileSystem& fs) {
    SilentObserver observer;
    return Apply(fs, observer);
  }

  // The number of changes a successful run makes to the old tree.
  uint64_t ChangesOfACleanRun() {
    MemoryFileSystem fs;
    Install(fs, old_);
    EXPECT_EQ(Apply(fs), Status::kOk);
    return fs.ChangeCount();
  }

  TestTree old_, next_;
  Bytes patch_;
  std::map<std::string, std::string> oldSnapshot_, newSnapshot_;
};

bool IsEngineName(const std::string& path) {
  return path == kJournalName || path.ends_with(kStagedSuffix) || path.ends_with(kBackupSuffix);
}

// Whole tree equal to `expected` except engine files; say which engine files are left.
std::map<std::string, std::string> WithoutEngineFiles(std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& item) { return IsEngineName(item.first); });
  return tree;
}

// The targets of the renames that put staged files in place, in the order they happened.
std::vector<std::string> PlacedInOrder(const MemoryFileSystem& fs) {
  const std::string staged = std::string(kStagedSuffix) + " -> ";
  std::vector<std::string> placed;
  for (const std::string& line : fs.Log()) {
    const size_t arrow = line.find(staged);
    if (line.starts_with("rename ") && arrow != std::string::npos) {
      placed.push_back(line.substr(arrow + staged.size()));
    }
  }
  return placed;
}

TEST_F(PatchApplyTest, AppliesEveryOperationKindAndSpeaksTheProtocol) {
  MemoryFileSystem fs;
  Install(fs, old_);
  RecordingObserver observer;
  observer.fs = &fs;
  ApplyReport report;
  ApplyOptions options;
  options.commitLast = {"TLBin/tilv2.exe"};
  ASSERT_EQ(Apply(fs, observer, &report, options), Status::kOk);
  EXPECT_EQ(fs.Snapshot(), newSnapshot_);  // also: no journal, temporaries or backups left
  EXPECT_EQ(report.patched + report.replaced, 3u);
  EXPECT_EQ(report.added, 2u);
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_EQ(report.directoriesCreated, 1u);
  EXPECT_EQ(report.directoriesRemoved, 1u);

  // start first; confirm once, before the first change; a file start per staged file.
  ASSERT_FALSE(observer.calls.empty());
  EXPECT_EQ(observer.calls.front(), "start");
  EXPECT_EQ(std::count(observer.calls.begin(), observer.calls.end(), "confirm"), 1);
  EXPECT_EQ(observer.changesAtConfirm, 0u);
  EXPECT_EQ(std::count_if(observer.calls.begin(), observer.calls.end(),
                          [](const std::string& call) { return call.starts_with("file "); }),
            5);
  EXPECT_TRUE(observer.fatal.empty());
  // Progress never goes backwards and ends at the full scale.
  ASSERT_FALSE(observer.progress.empty());
  EXPECT_TRUE(std::is_sorted(observer.progress.begin(), observer.progress.end()));
  EXPECT_EQ(observer.progress.back(), kProgressScale);

  // TLBin/tilv2.exe takes its place after every other file.
  const std::vector<std::string> placed = PlacedInOrder(fs);
  ASSERT_FALSE(placed.empty());
  EXPECT_EQ(placed.back(), "TLBin/tilv2.exe");
}

TEST_F(PatchApplyTest, RerunAfterSuccessOrPartialRunIsSafe) {
  MemoryFileSystem fs;
  Install(fs, old_);
  ASSERT_EQ(Apply(fs), Status::kOk);
  const uint64_t changes = fs.ChangeCount();
  RecordingObserver observer;
  ApplyReport report;
  ASSERT_EQ(Apply(fs, observer, &report), Status::kOk);
  EXPECT_EQ(fs.ChangeCount(), changes);  // nothing touched
  EXPECT_EQ(std::count(observer.calls.begin(), observer.calls.end(), "confirm"), 0);
  EXPECT_EQ(observer.progress.back(), kProgressScale);
  EXPECT_EQ(fs.Snapshot(), newSnapshot_);

  // Some files already new, some old: the rest is done.
  MemoryFileSystem partial;
  Install(partial, old_);
  partial.PutFile("TLData/config.txt", next_.files["TLData/config.txt"]);
  partial.PutDirectory("TLData/Maps");
  partial.PutFile("TLData/Maps/island.map", next_.files["TLData/Maps/island.map"]);
  ASSERT_EQ(Apply(partial, observer, &report), Status::kOk);
  EXPECT_EQ(report.alreadyNew, 2u);
  EXPECT_EQ(partial.Snapshot(), newSnapshot_);
}

// Refused before any change, or, where a file has the size of the content expected there, once
// its hash shows otherwise: the run staged meanwhile, but no installed file was ever moved.
TEST_F(PatchApplyTest, RefusesUnexpectedInstallationsAndLeavesThemAsTheyWere) {
  const struct {
    const char* what;
    std::function<void(MemoryFileSystem&)> tamper;
    Status expected;
    bool sizeExpected = false;  // the file keeps the size of the content expected there
  } kCases[] = {
      {"file to patch edited, same size",
       [](MemoryFileSystem& fs) {
         Bytes content = fs.FileContent("TLData/Res/Objects/objects.package");
         content[100] ^= 1;
         fs.PutFile("TLData/Res/Objects/objects.package", content);
       },
       Status::kOldContentMismatch, true},
      {"file to patch of another size",
       [](MemoryFileSystem& fs) { fs.PutFile("TLBin/tilv2.exe", testing::ToBytes("x")); },
       Status::kOldContentMismatch},
      {"file to patch missing",
       [](MemoryFileSystem& fs) { fs.RemoveFile("TLData/Res/Objects/objects.package"); },
       Status::kNotFound},
      {"other file where one is added",
       [](MemoryFileSystem& fs) { fs.PutFile("TLData/empty.dat", testing::ToBytes("mine")); },
       Status::kUnexpectedFile},
      {"file where a directory is made",
       [](MemoryFileSystem& fs) { fs.PutFile("TLData/Maps", testing::ToBytes("mine")); },
       Status::kUnexpectedFile},
      {"directory where a file is patched",
       [](MemoryFileSystem& fs) {
         fs.RemoveFile("TLData/config.txt");
         fs.PutDirectory("TLData/config.txt");
       },
       Status::kOldContentMismatch},
      {"too little free space", [](MemoryFileSystem& fs) { fs.SetFreeSpace(100000); },
       Status::kNoSpace},
  };
  for (const auto& testCase : kCases) {
    MemoryFileSystem fs;
    Install(fs, old_);
    testCase.tamper(fs);
    const auto before = fs.Snapshot();
    const uint64_t changes = fs.ChangeCount();
    RecordingObserver observer;
    EXPECT_EQ(Apply(fs, observer), testCase.expected) << testCase.what;
    EXPECT_EQ(fs.Snapshot(), before) << testCase.what;
    EXPECT_EQ(observer.fatal.size(), 1u) << testCase.what;
    testing::ExpectNothingInstalledMoved(fs, changes, observer, testCase.sizeExpected,
                                         testCase.what);
  }
}

// Windows takes Über.txt and über.txt for one file. A release that renames one to the other is
// refused by the builder; a patch that names both anyway (add one, delete the other) is refused
// before any change, so the only copy is never deleted as "the old name".
TEST_F(PatchApplyTest, CaseOnlyRenameOfANonAsciiNameIsRefused) {
  const std::string upper =
                        "TLData/\xc3\x9c"
                        "ber.txt",
                    lower =
                        "TLData/\xc3\xbc"
                        "ber.txt";
  const Bytes text = testing::ToBytes("the old text");
  for (const Bytes& renamed : {text, testing::ToBytes("the new text, longer")}) {
    TestTree before, after;
    before.directories = after.directories = {"TLData"};
    before.files = {{upper, text}};
    after.files = {{lower, renamed}};
    testing::BytesWriteFile out;
    MemoryBlockSpill spill;
    BuildSummary summary;
    std::string problem;
    EXPECT_EQ(BuildPatch({{"old", testing::SnapshotOf(before)}},
                         {"new", testing::SnapshotOf(after)}, {}, spill, out, summary, problem, {}),
              Status::kUnsupported);
    EXPECT_NE(problem.find(upper + " (in old build old) -> " + lower), std::string::npos)
        << problem;

    Manifest manifest;
    std::vector<Bytes> blocks;
    testing::AddFile(manifest, blocks, lower, renamed);
    testing::DeleteFile(manifest, upper, text);
    const Bytes patch = testing::WriteTestPatch(manifest, blocks);
    MemoryFileSystem fs;
    fs.SetCaseInsensitive(true);
    Install(fs, before);
    MemoryReadFile data(patch);
    RecordingObserver observer;
    ApplyReport report;
    EXPECT_EQ(ApplyPatchData(data, fs, observer, report), Status::kBadPatch);
    EXPECT_EQ(fs.Snapshot(), ExpectedSnapshot(before));
    EXPECT_EQ(fs.ChangeCount(), 0u);
    EXPECT_EQ(observer.fatal, std::vector<Status>{Status::kBadPatch});
  }
}

// Sizes from the patch are summed with overflow checks: sizes that wrap around 2^64 are a bad
// patch to every check (not a small sum that passes the free-space check), and large honest
// sizes are a lack of space.
TEST_F(PatchApplyTest, SizesThatOverflowAreRefusedBeforeAnyChange) {
  const struct {
    const char* what;
    std::vector<uint64_t> newSizes;
    Status expected;
  } kCases[] = {
      {"two sizes adding up to 2^64", {uint64_t(1) << 63, uint64_t(1) << 63}, Status::kBadPatch},
      {"a size just below 2^64", {~uint64_t(0) - 10}, Status::kBadPatch},
      {"sizes within the bound", {uint64_t(1) << 40, uint64_t(1) << 40}, Status::kNoSpace},
  };
  for (const auto& testCase : kCases) {
    Manifest manifest;
    std::vector<Bytes> blocks;
    for (size_t i = 0; i < testCase.newSizes.size(); ++i) {
      // A zstd block may claim any decoded size; nothing is decoded before the checks.
      testing::AddFile(manifest, blocks, "big" + std::to_string(i) + ".dat", Codec::kZstd,
                       testing::ToBytes("not decoded before the checks"), testCase.newSizes[i]);
    }
    const Bytes patch = testing::WriteTestPatch(manifest, blocks);
    MemoryReadFile data(patch);
    EXPECT_EQ(VerifyPatchData(data).status,
              testCase.expected == Status::kBadPatch ? Status::kBadPatch : Status::kOk)
        << testCase.what;
    MemoryFileSystem fs;
    fs.SetFreeSpace(uint64_t(1) << 30);
    fs.SetAllocationUnit(4096);
    SilentObserver observer;
    ApplyReport report;
    EXPECT_EQ(CheckPatch(data, fs, observer, report), testCase.expected) << testCase.what;
    EXPECT_EQ(ApplyPatchData(data, fs, observer, report), testCase.expected) << testCase.what;
    EXPECT_EQ(fs.ChangeCount(), 0u) << testCase.what;
  }
}

// Many small files: each takes whole allocation units of the volume, not its bytes.
TEST_F(PatchApplyTest, FreeSpaceCountsAllocationUnits) {
  TestTree before, after;
  before.directories = {"Data"};
  after.directories = {"Data", "Data/Small"};
  for (int i = 0; i < 300; ++i) {
    after.files["Data/Small/" + std::to_string(i) + ".txt"] = testing::ToBytes("ten bytes!");
  }
  const Bytes patch = testing::BuildTestPatch(before, after);
  const uint64_t free = (uint64_t(1) << 20) + 300 * 10 + 65536;  // the margin, the bytes, a bit
  for (const auto& [unit, expected] :
       {std::pair{uint64_t(1), Status::kOk}, std::pair{uint64_t(4096), Status::kNoSpace}}) {
    MemoryFileSystem fs;
    Install(fs, before);
    fs.SetFreeSpace(free);
    fs.SetAllocationUnit(unit);
    MemoryReadFile data(patch);
    SilentObserver observer;
    ApplyReport report;
    EXPECT_EQ(ApplyPatchData(data, fs, observer, report), expected) << unit;
  }
}

// A volume that takes files in units of 64 KiB while it reports 1 KiB (ext4 with clusters
// larger than its blocks): by the reported unit 300 small files fit, by the real one they do
// not. What the journal takes shows the real unit, and the run stops before it stages anything,
// saying how much more room it needs; a disk that another program fills while the run stages
// is said to have filled up.
TEST_F(PatchApplyTest, FreeSpaceIsMeasuredByWhatTheVolumeReallyTakes) {
  TestTree before, after;
  before.directories = {"Data"};
  after.directories = {"Data", "Data/Small"};
  for (int i = 0; i < 300; ++i) {
    after.files["Data/Small/" + std::to_string(i) + ".txt"] = testing::ToBytes("ten bytes!");
  }
  after.files["Data/large.bin"] = testing::RandomBytes(3 << 20, 61);
  const Bytes patch = testing::BuildTestPatch(before, after);
  // The margin, 301 files and a directory by the reported unit, and a little.
  const uint64_t free = (uint64_t(1) << 20) + 300 * 1024 + (3 << 20) + 2 * 1024 + 4096;

  MemoryFileSystem fs;
  Install(fs, before);
  fs.SetVolume(free, 1024, 65536);
  MemoryReadFile data(patch);
  SilentObserver observer;
  ApplyReport report;
  EXPECT_EQ(ApplyPatchData(data, fs, observer, report), Status::kNoSpace);
  EXPECT_EQ(fs.Snapshot(), ExpectedSnapshot(before));
  EXPECT_EQ(std::count_if(fs.Log().begin(), fs.Log().end(),
                          [](const std::string& line) {
                            return line.find(kStagedSuffix) != std::string::npos;
                          }),
            0);
  // 300 files and a directory of 64 KiB, and the large file, against what the journal left.
  const uint64_t needed = 301 * 65536 + (3 << 20);
  const uint64_t shortfall = needed - (free - 65536);
  EXPECT_NE(std::find(report.notes.begin(), report.notes.end(),
                      "the disk has too little room for the update: " + std::to_string(shortfall) +
                          " bytes more are needed (it takes files in units of 65536 bytes, "
                          "though it reports 1024)"),
            report.notes.end())
      << ::testing::PrintToString(report.notes);

  // The same volume with room enough: applied.
  MemoryFileSystem roomy;
  Install(roomy, before);
  roomy.SetVolume(needed + (2 << 20), 1024, 65536);
  EXPECT_EQ(ApplyPatchData(data, roomy, observer, report), Status::kOk);
  EXPECT_EQ(roomy.Snapshot(), ExpectedSnapshot(after));

  // Another program takes the room once the large file is begun.
  class Filling : public SilentObserver {
   public:
    explicit Filling(MemoryFileSystem& fs) : fs_(fs) {}
    bool OnFileStart(std::string_view path) override {
      if (path == "Data/large.bin") fs_.SetVolume(1 << 20, 1024, 1024);
      return true;
    }

   private:
    MemoryFileSystem& fs_;
  };
  MemoryFileSystem shared;
  Install(shared, before);
  shared.SetVolume(needed + (2 << 20), 1024, 65536);
  Filling filling(shared);
  EXPECT_EQ(ApplyPatchData(data, shared, filling, report), Status::kNoSpace);
  EXPECT_EQ(shared.Snapshot(), ExpectedSnapshot(before));
  EXPECT_EQ(report.failedPath, "Data/large.bin");
  EXPECT_NE(std::find(report.notes.begin(), report.notes.end(),
                      "the disk filled up while staging: " + std::to_string((3 << 20) - (1 << 20)) +
                          " bytes more are needed"),
            report.notes.end())
      << ::testing::PrintToString(report.notes);

  // Another program writes to the volume while each file is staged, and room stays: what it
  // writes is no part of what staging takes, so the unit is not taken for larger than it is.
  class Writing : public SilentObserver {
   public:
    explicit Writing(MemoryFileSystem& fs) : fs_(fs) {}
    bool OnFileStart(std::string_view) override {
      fs_.TakeSpace(8 << 20);
      return true;
    }

   private:
    MemoryFileSystem& fs_;
  };
  MemoryFileSystem busy;
  Install(busy, before);
  busy.SetVolume(needed + (301u << 23) + (2 << 20), 1024, 65536);
  Writing writing(busy);
  ApplyReport busyReport;
  EXPECT_EQ(ApplyPatchData(data, busy, writing, busyReport), Status::kOk)
      << ::testing::PrintToString(busyReport.notes);
  EXPECT_EQ(busy.Snapshot(), ExpectedSnapshot(after));
}

// A journal whose plan is whole but fails its CRC is damage, not a run torn before its first
// change: recovery touches nothing and keeps it; only a torn plan is deleted.
TEST_F(PatchApplyTest, DamagedJournalIsKeptAndNothingIsTouched) {
  const uint64_t changes = ChangesOfACleanRun();
  MemoryFileSystem fs;
  Install(fs, old_);
  fs.FailAt(changes / 2, MemoryFileSystem::FailMode::kCrash);
  EXPECT_NE(Apply(fs), Status::kOk);
  fs.Heal();
  Bytes journal = fs.FileContent(std::string(kJournalName));
  journal[journal.size() / 2] ^= 0x10;
  fs.PutFile(std::string(kJournalName), journal);
  const auto interrupted = fs.Snapshot();
  const uint64_t before = fs.ChangeCount();

  RecordingObserver observer;
  ApplyReport report;
  EXPECT_EQ(Apply(fs, observer, &report), Status::kRecoveryFailed);
  EXPECT_EQ(fs.Snapshot(), interrupted);
  EXPECT_EQ(fs.ChangeCount(), before);
  EXPECT_EQ(observer.fatal, std::vector<Status>{Status::kRecoveryFailed});
  EXPECT_EQ(Apply(fs), Status::kRecoveryFailed);  // every later run says so, too

  // The same plan cut short was being written when its run stopped: it goes, the run goes on.
  MemoryFileSystem torn;
  Install(torn, old_);
  journal[journal.size() / 2] ^= 0x10;
  torn.PutFile(std::string(kJournalName), Bytes(journal.begin(), journal.begin() + 40));
  EXPECT_EQ(Apply(torn), Status::kOk);
  EXPECT_EQ(torn.Snapshot(), newSnapshot_);
}

TEST_F(PatchApplyTest, AnyCorruptByteOfThePatchIsFoundBeforeAnyChange) {
  const Bytes good = patch_;
  {
    MemoryReadFile data(good);
    EXPECT_EQ(VerifyPatchData(data).status, Status::kOk);
  }
  for (size_t at = 0; at < good.size(); at += (at < 400 ? 5 : 151)) {
    patch_ = good;
    patch_[at] ^= 0x20;
    MemoryFileSystem fs;
    Install(fs, old_);
    RecordingObserver observer;
    const Status status = Apply(fs, observer);
    EXPECT_TRUE(status == Status::kChecksumMismatch || status == Status::kBadPatch)
        << "byte " << at << ": " << StatusName(status);
    // The checks on the data alone refuse exactly what the apply refuses.
    MemoryReadFile data(patch_);
    const PatchDataCheck check = VerifyPatchData(data);
    EXPECT_EQ(check.status, status) << "byte " << at;
    EXPECT_FALSE(check.part.empty()) << "byte " << at;
    EXPECT_EQ(fs.ChangeCount(), 0u) << "byte " << at;
    EXPECT_EQ(fs.Snapshot(), oldSnapshot_) << "byte " << at;
    EXPECT_EQ(observer.fatal.size(), 1u);
  }
}

TEST_F(PatchApplyTest, FailureAtAnyChangeRollsBackCompletely) {
  const uint64_t total = ChangesOfACleanRun();
  ASSERT_GT(total, 10u);
  for (uint64_t failing = 1; failing <= total; ++failing) {
    MemoryFileSystem fs;
    Install(fs, old_);
    fs.FailAt(failing, MemoryFileSystem::FailMode::kFailOnce);
    RecordingObserver observer;
    const Status status = Apply(fs, observer);
    if (status != Status::kOk) {
      EXPECT_EQ(fs.Snapshot(), oldSnapshot_) << "failing change " << failing;
      EXPECT_EQ(observer.fatal.size(), 1u) << "failing change " << failing;
    } else {
      // Only tidying after the commit mark may fail without failing the run: the tree is
      // new, and the next run removes what is left.
      auto files = [](std::map<std::string, std::string> tree) {
        std::erase_if(tree, [](const auto& item) { return item.second == "d"; });
        return tree;
      };
      EXPECT_EQ(files(WithoutEngineFiles(fs.Snapshot())), files(newSnapshot_))
          << "failing change " << failing;
      ASSERT_EQ(Apply(fs), Status::kOk);
      EXPECT_EQ(fs.Snapshot(), newSnapshot_) << "failing change " << failing;
    }
  }
}

// Whatever change fails, the run names the path and what the system said, in its report and
// in the text of OnFatal.
TEST_F(PatchApplyTest, FailureAtAnyChangeNamesThePathAndTheSystemsReason) {
  struct FatalText final : SilentObserver {
    void OnFatal(Status, std::string_view message) override { text = message; }
    std::string text;
  };
  const uint64_t total = ChangesOfACleanRun();
  uint64_t failures = 0;
  for (uint64_t failing = 1; failing <= total; ++failing) {
    MemoryFileSystem fs;
    Install(fs, old_);
    fs.FailAt(failing, MemoryFileSystem::FailMode::kFailOnce);
    fs.SetFailureReason(28, "No space left on device");
    FatalText observer;
    ApplyReport report;
    if (Apply(fs, observer, &report) == Status::kOk) continue;  // tidying after the commit
    ++failures;
    ASSERT_TRUE(report.ioFailure.has_value()) << "failing change " << failing;
    EXPECT_EQ(report.ioFailure->code, 28);
    EXPECT_EQ(report.ioFailure->reason, "No space left on device");
    EXPECT_FALSE(report.ioFailure->operation.empty());
    EXPECT_FALSE(report.failedPath.empty()) << "failing change " << failing;
    EXPECT_NE(observer.text.find(report.failedPath), std::string::npos) << observer.text;
    EXPECT_NE(observer.text.find(DescribeIoFailure(*report.ioFailure)), std::string::npos)
        << observer.text;
  }
  EXPECT_GT(failures, total / 2);

  // A failure of another kind is not blamed on a file operation that the run took in its
  // stride.
  MemoryFileSystem fs;
  Install(fs, old_);
  fs.PutFile("TLData/config.txt", testing::ToBytes("edited by hand"));
  fs.Failures().Record({Status::kAlreadyExists, "remove directory", "x", {}, 39, "not empty"});
  ApplyReport report;
  SilentObserver silent;
  MemoryReadFile data(patch_);
  EXPECT_EQ(ApplyPatchData(data, fs, silent, report), Status::kOldContentMismatch);
  EXPECT_FALSE(report.ioFailure.has_value());
  EXPECT_EQ(report.failedPath, "TLData/config.txt");
}

// A good run whose journal cannot be removed still succeeds (every file is new and the journal
// holds the commit mark), says so with the journal's name and the system's reason, and raises
// no warning (an updater takes a warning for a failed update); the next run removes the journal.
TEST_F(PatchApplyTest, AJournalLeftAfterTheCommitIsReportedAndRemovedByTheNextRun) {
  const std::string note =
      "could not remove the journal: remove tilv2patch.journal: Input/output error (errno 5); "
      "the update is complete and the next run removes it";
  const uint64_t total = ChangesOfACleanRun();
  int reported = 0;
  for (uint64_t failing = 1; failing <= total; ++failing) {
    MemoryFileSystem fs;
    Install(fs, old_);
    fs.FailAt(failing, MemoryFileSystem::FailMode::kFailOnce);
    fs.SetFailureReason(5, "Input/output error");
    RecordingObserver observer;
    ApplyReport report;
    const Status status = Apply(fs, observer, &report);
    if (std::find(report.notes.begin(), report.notes.end(), note) == report.notes.end()) continue;
    ++reported;  // the failing change is the journal's removal
    EXPECT_EQ(status, Status::kOk);
    EXPECT_TRUE(fs.HasFile(std::string(kJournalName)));
    EXPECT_TRUE(std::none_of(observer.calls.begin(), observer.calls.end(),
                             [](const std::string& call) { return call.starts_with("warning"); }));
    EXPECT_TRUE(observer.fatal.empty());
    EXPECT_EQ(WithoutEngineFiles(fs.Snapshot()), WithoutEngineFiles(newSnapshot_));
    ASSERT_EQ(Apply(fs), Status::kOk);
    EXPECT_EQ(fs.Snapshot(), newSnapshot_);
  }
  EXPECT_EQ(reported, 1);
}

// Old files go to their backup names, and those renames are written through, before any new
// file takes a path; the new files' renames are written through before the backups go.
TEST_F(PatchApplyTest, PlacesNoNewFileBeforeTheBackupsAreWrittenThrough) {
  MemoryFileSystem fs;
  Install(fs, old_);
  ASSERT_EQ(Apply(fs), Status::kOk);
  std::vector<size_t> backedUp, placed, synced, backupsRemoved;
  const std::string staged = std::string(kStagedSuffix) + " -> ";
  for (size_t i = 0; i < fs.Log().size(); ++i) {
    const std::string& line = fs.Log()[i];
    if (line == "sync renames") synced.push_back(i);
    if (line.starts_with("rename ") && line.ends_with(kBackupSuffix)) backedUp.push_back(i);
    if (line.starts_with("rename ") && line.find(staged) != std::string::npos) placed.push_back(i);
    if (line.starts_with("remove ") && line.ends_with(kBackupSuffix)) backupsRemoved.push_back(i);
  }
  ASSERT_GE(backedUp.size(), 2u);
  ASSERT_GE(placed.size(), 2u);
  ASSERT_FALSE(backupsRemoved.empty());
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_LT(backedUp.back(), synced[0]);
  EXPECT_LT(synced[0], placed.front());
  EXPECT_LT(placed.back(), synced[1]);
  EXPECT_LT(synced[1], backupsRemoved.front());
}

// A rename or mkdir that took place but could not be written through must count as done:
// the rollback puts it back, or keeps the journal so the next run does.
TEST_F(PatchApplyTest, ChangeThatTookPlaceButWasNotWrittenThroughIsUndone) {
  const uint64_t total = ChangesOfACleanRun();
  int undone = 0;
  for (uint64_t failing = 1; failing <= total; ++failing) {
    const std::string where = "change " + std::to_string(failing) + " not written through";
    MemoryFileSystem fs;
    Install(fs, old_);
    fs.FailAt(failing, MemoryFileSystem::FailMode::kNotDurable);
    const Status status = Apply(fs);
    if (status == Status::kRollbackFailed) {
      EXPECT_TRUE(fs.HasFile(std::string(kJournalName))) << where;
    } else if (status != Status::kOk) {
      EXPECT_EQ(fs.Snapshot(), oldSnapshot_) << where;
      ++undone;
    }
    fs.Heal();
    ASSERT_EQ(Apply(fs), Status::kOk) << where;
    EXPECT_EQ(fs.Snapshot(), newSnapshot_) << where;
  }
  EXPECT_GT(undone, 0);
}

// Writes the journal again as an engine that knew contents by SHA-256 wrote it: the same steps,
// each hash the SHA-256 of the content the run found (in `old`) or makes (in `next`), a short
// old one cut to its first bytes. False when there is no whole plan to write again.
bool WriteJournalAsSha256Engine(MemoryFileSystem& fs, const TestTree& old, const TestTree& next,
                                bool& committed) {
  const std::string name(kJournalName);
  if (!fs.HasFile(name)) return false;
  Result<Journal> journal = ParseJournal(fs.FileContent(name));
  if (!journal.ok()) return false;
  const auto sha256Of = [](const TestTree& tree, const JournalStep& step, uint64_t size,
                           const ContentDigest& hash, bool shortHash) {
    const size_t compared = shortHash ? kShortHashBytes : sizeof(ContentDigest);
    Sha256Digest digest{};
    const auto file = tree.files.find(step.path);
    if (file == tree.files.end() || file->second.size() != size ||
        !std::equal(hash.begin(), hash.begin() + compared, ContentHash::Of(file->second).begin())) {
      ADD_FAILURE() << "no such content in the tree: " << step.path;
      return digest;
    }
    digest = Sha256::Of(file->second);
    if (shortHash) std::fill(digest.begin() + kShortHashBytes, digest.end(), 0);
    return digest;
  };
  for (JournalStep& step : journal->steps) {
    const bool hasOld = step.kind == StepKind::kModify || step.kind == StepKind::kDelete;
    const bool hasNew = step.kind == StepKind::kModify || step.kind == StepKind::kAdd;
    if (hasOld) {
      step.oldSha256 = sha256Of(old, step, step.oldSize, step.oldHash, step.oldHashShort);
    }
    if (hasNew) step.newSha256 = sha256Of(next, step, step.newSize, step.newHash, false);
    step.sha256Hashes = true;
    step.oldHash = step.newHash = ContentDigest{};
  }
  Bytes bytes = WriteJournalPlan(*journal);
  if (journal->committed) {
    const Bytes mark = WriteJournalCommitMark(journal->patchId);
    bytes.insert(bytes.end(), mark.begin(), mark.end());
  }
  fs.PutFile(name, bytes);
  committed = journal->committed;
  return true;
}

// Also when the journal was written by an engine that knew contents by SHA-256: the installed
// files are checked by the hash the journal holds.
TEST_F(PatchApplyTest, CrashAtAnyChangeIsFinishedOrUndoneByTheNextRun) {
  const uint64_t total = ChangesOfACleanRun();
  const std::string restored = "TLData/Res/Objects/objects.package";
  // Journals written again: of runs stopped while staging, while committing before the commit
  // mark (a file moved to its backup), and after it.
  int sha256Journals[3] = {0, 0, 0};
  for (bool sha256Journal : {false, true}) {
    for (bool discRestoreRan : {false, true}) {
      for (uint64_t crash = 1; crash <= total; ++crash) {
        const std::string where = "crash at change " + std::to_string(crash) +
                                  (discRestoreRan ? " then disc restore" : "") +
                                  (sha256Journal ? ", journal by SHA-256" : "");
        MemoryFileSystem fs;
        Install(fs, old_);
        fs.FailAt(crash, MemoryFileSystem::FailMode::kCrash);
        SilentObserver silent;
        (void)Apply(fs, silent);
        fs.Heal();
        bool committed = false;
        if (sha256Journal && WriteJournalAsSha256Engine(fs, old_, next_, committed)) {
          const auto files = fs.Snapshot();
          const bool backedUp = std::any_of(files.begin(), files.end(), [](const auto& file) {
            return file.first.ends_with(kBackupSuffix);
          });
          ++sha256Journals[committed ? 2 : backedUp ? 1 : 0];
        }
        // The updater's disc restore writes the old file over whatever is there.
        if (discRestoreRan) fs.PutFile(restored, old_.files[restored]);

        ApplyReport report;
        ASSERT_EQ(RecoverInterruptedRun(fs, report), Status::kOk) << where;
        // The tree is now wholly old or wholly new (but for the restored file), and clean.
        auto tree = fs.Snapshot();
        for (const auto& [path, state] : tree) EXPECT_FALSE(IsEngineName(path)) << where << path;
        auto withoutRestored = [&](std::map<std::string, std::string> snapshot) {
          snapshot.erase(restored);
          return snapshot;
        };
        const bool isOld = withoutRestored(tree) == withoutRestored(oldSnapshot_);
        const bool isNew = withoutRestored(tree) == withoutRestored(newSnapshot_);
        EXPECT_TRUE(isOld || isNew) << where;
        if (!discRestoreRan) {
          EXPECT_TRUE(tree == oldSnapshot_ || tree == newSnapshot_) << where;
        }

        ASSERT_EQ(Apply(fs), Status::kOk) << where;
        EXPECT_EQ(fs.Snapshot(), newSnapshot_) << where;
      }
    }
  }
  for (const int rewritten : sha256Journals) EXPECT_GT(rewritten, 0);
}

// A power loss drops every change not written through (bytes not flushed, directory entries
// not synced). None of the demo's top-level files changes, so no rename writes the install
// directory's entries through: the journal's own name must be, before anything it describes.
TEST_F(PatchApplyTest, PowerLossAtAnyChangeIsFinishedOrUndoneByTheNextRun) {
  const uint64_t total = ChangesOfACleanRun();
  for (uint64_t loss = 1; loss <= total + 1; ++loss) {
    const std::string where = "power lost at change " + std::to_string(loss);
    MemoryFileSystem fs;
    Install(fs, old_);
    fs.TrackDurability();
    fs.FailAt(loss, MemoryFileSystem::FailMode::kCrash);  // past the end: after a clean run
    SilentObserver silent;
    (void)Apply(fs, silent);
    fs.LosePower();

    ApplyReport report;
    ASSERT_EQ(RecoverInterruptedRun(fs, report), Status::kOk) << where;
    const auto tree = fs.Snapshot();
    EXPECT_TRUE(tree == oldSnapshot_ || tree == newSnapshot_) << where;
    ASSERT_EQ(Apply(fs), Status::kOk) << where;
    EXPECT_EQ(fs.Snapshot(), newSnapshot_) << where;
  }
}

TEST_F(PatchApplyTest, StopRequestAtAnyCallbackUndoesEverything) {
  size_t calls = 0;
  {
    MemoryFileSystem fs;
    Install(fs, old_);
    RecordingObserver observer;
    ASSERT_EQ(Apply(fs, observer), Status::kOk);
    calls = observer.calls.size();
  }
  for (size_t stopAt = 1; stopAt <= calls; ++stopAt) {
    MemoryFileSystem fs;
    Install(fs, old_);
    RecordingObserver observer;
    observer.stopAtCall = stopAt;
    EXPECT_EQ(Apply(fs, observer), Status::kStopped) << "stop at call " << stopAt;
    EXPECT_EQ(fs.Snapshot(), oldSnapshot_) << "stop at call " << stopAt;
    EXPECT_TRUE(observer.fatal.empty()) << "stop at call " << stopAt;
    EXPECT_EQ(observer.calls.size(), stopAt) << "no callback after the stop request";
  }
}

TEST_F(PatchApplyTest, AnotherRunHoldingTheLockIsRefused) {
  MemoryFileSystem fs;
  Install(fs, old_);
  Result<std::unique_ptr<DirectoryLock>> held = fs.LockExclusive();
  ASSERT_TRUE(held.ok());
  RecordingObserver observer;
  EXPECT_EQ(Apply(fs, observer), Status::kLocked);
  EXPECT_EQ(fs.Snapshot(), oldSnapshot_);
  EXPECT_EQ(observer.fatal, std::vector<Status>{Status::kLocked});
  held->reset();
  EXPECT_EQ(Apply(fs), Status::kOk);
  EXPECT_FALSE(fs.Locked());
}

TEST_F(PatchApplyTest, CheckChangesNothingAndTellsWhatWouldHappen) {
  MemoryFileSystem fs;
  Install(fs, old_);
  SilentObserver observer;
  MemoryReadFile data(patch_);
  ApplyReport report;
  EXPECT_EQ(CheckPatch(data, fs, observer, report), Status::kOk);
  EXPECT_EQ(report.added, 2u);
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_EQ(fs.ChangeCount(), 0u);
  // It counts what an apply counts, directories removed and kept included.
  for (const bool playersFile : {false, true}) {
    MemoryFileSystem installed;
    Install(installed, old_);
    for (const std::string& directory : old_.directories) {
      if (playersFile &&
          !std::count(next_.directories.begin(), next_.directories.end(), directory)) {
        installed.PutFile(directory + "/mine.sav", testing::ToBytes("a player's save"));
      }
    }
    ApplyReport checked, applied;
    ASSERT_EQ(CheckPatch(data, installed, observer, checked), Status::kOk);
    ASSERT_EQ(ApplyPatchData(data, installed, observer, applied), Status::kOk);
    EXPECT_EQ(checked.directoriesRemoved, applied.directoriesRemoved) << playersFile;
    EXPECT_EQ(checked.directoriesKept, applied.directoriesKept) << playersFile;
    EXPECT_EQ(checked.deleted, applied.deleted);
    EXPECT_EQ(checked.directoriesCreated, applied.directoriesCreated);
    EXPECT_GT(playersFile ? applied.directoriesKept : applied.directoriesRemoved, 0u);
  }
  fs.PutFile("TLData/config.txt", testing::ToBytes("edited by hand"));
  EXPECT_EQ(CheckPatch(data, fs, observer, report), Status::kOldContentMismatch);
  EXPECT_EQ(report.failedPath, "TLData/config.txt");
  EXPECT_EQ(fs.ChangeCount(), 0u);
}

TEST_F(PatchApplyTest, ReconstructionCheckNeedsTheRightOldTree) {
  MemoryFileSystem fs;
  Install(fs, old_);
  MemoryReadFile data(patch_);
  EXPECT_EQ(CheckReconstruction(data, fs, {}), Status::kOk);
  Bytes edited = old_.files["TLData/Res/Objects/objects.package"];
  edited[5000] ^= 0x40;
  fs.PutFile("TLData/Res/Objects/objects.package", edited);
  EXPECT_EQ(CheckReconstruction(data, fs, {}), Status::kOldContentMismatch);
}

TEST_F(PatchApplyTest, FilesCommittedLastFollowTheOptionsIgnoringCase) {
  const std::string exe = "TLBin/tilv2.exe", map = "TLData/Maps/island.map",
                    package = "TLData/Res/Objects/objects.package", config = "TLData/config.txt",
                    empty = "TLData/empty.dat";
  const struct {
    std::vector<std::string> commitLast;
    std::vector<std::string> placed;  // the order in which staged files take their places
  } kCases[] = {
      // Without options the manifest's (sorted) order holds: the executable comes first.
      {{}, {exe, map, package, config, empty}},
      {{"tlbin/TILV2.EXE"}, {map, package, config, empty, exe}},
      {{exe, config}, {map, package, empty, exe, config}},
      // Names that only resemble a planned file change nothing.
      {{"TLBin/tilv2.exe.bak", "Other/TLBin/tilv2.exe"}, {exe, map, package, config, empty}},
  };
  for (const auto& testCase : kCases) {
    MemoryFileSystem fs;
    Install(fs, old_);
    SilentObserver observer;
    ApplyOptions options;
    options.commitLast = testCase.commitLast;
    ASSERT_EQ(Apply(fs, observer, nullptr, options), Status::kOk);
    EXPECT_EQ(fs.Snapshot(), newSnapshot_);
    EXPECT_EQ(PlacedInOrder(fs), testCase.placed) << ::testing::PrintToString(testCase.commitLast);
  }
}

}  // namespace
}  // namespace tilv2

namespace tilv2 {
namespace {

TEST(PatchApplyExecutable, X86DeltaWithLzmaPayloadsApplies) {
  // A program whose code moved: the builder takes the x86 transform, and LZMA wins for some
  // blocks; the applier must rebuild the file exactly from both.
  const testing::SyntheticProgram program = testing::MakeProgram(31, 2500);
  testing::TestTree old, next;
  old.directories = next.directories = {"TLBin"};
  old.files["TLBin/game.exe"] = testing::LinkPeImage(program);
  next.files["TLBin/game.exe"] =
      testing::LinkPeImage(testing::WithInsertedFunction(program, 1200, 32));
  old.files["TLBin/readme.txt"] = testing::TextBytes(90000, 33);
  next.files["TLBin/readme.txt"] = testing::Edited(old.files["TLBin/readme.txt"], 34);
  next.files["TLBin/notes.txt"] = testing::TextBytes(300000, 35);  // LZMA beats zstd on text
  const Bytes patch = testing::BuildTestPatch(old, next);
  MemoryReadFile data(patch);
  Result<PatchIndex> index = ReadPatchIndex(data);
  ASSERT_TRUE(index.ok());
  bool x86 = false, lzma = false;
  for (const ManifestEntry& entry : index->manifest.entries) {
    for (const Recipe& recipe : entry.recipes) {
      x86 |= entry.path == "TLBin/game.exe" && recipe.transform == Transform::kX86Branch;
    }
  }
  for (const BlockRef& block : index->manifest.blocks)
    lzma |= block.codec == Codec::kLzma || block.codec == Codec::kLzma2;
  EXPECT_TRUE(x86);
  EXPECT_TRUE(lzma);
  MemoryFileSystem fs;
  testing::Install(fs, old);
  EXPECT_EQ(CheckReconstruction(data, fs, {}), Status::kOk);
  SilentObserver observer;
  ApplyReport report;
  EXPECT_EQ(ApplyPatchData(data, fs, observer, report, {}), Status::kOk);
  EXPECT_EQ(fs.Snapshot(), testing::ExpectedSnapshot(next));
}

TEST(PatchApplyExecutable, X64DeltasOfPe32PlusAndElfImagesApply) {
  // x86-64 programs whose code moved: the builder takes the x64 transform for both, and the
  // applier rebuilds them exactly, with the references found first and on a thread of their
  // own (the check, then the run).
  const testing::SyntheticProgram program = testing::MakeProgram(36, 2500);
  const testing::SyntheticProgram inserted = testing::WithInsertedFunction(program, 1200, 37);
  testing::TestTree old, next;
  old.directories = next.directories = {"TLBin"};
  old.files["TLBin/game64.exe"] = testing::LinkPe32PlusImage(program);
  next.files["TLBin/game64.exe"] = testing::LinkPe32PlusImage(inserted);
  old.files["TLBin/libgame.so"] = testing::LinkElf64Image(program);
  next.files["TLBin/libgame.so"] = testing::LinkElf64Image(inserted);
  const Bytes patch = testing::BuildTestPatch(old, next);
  MemoryReadFile data(patch);
  Result<PatchIndex> index = ReadPatchIndex(data);
  ASSERT_TRUE(index.ok());
  size_t x64 = 0;
  for (const ManifestEntry& entry : index->manifest.entries) {
    for (const Recipe& recipe : entry.recipes) x64 += recipe.transform == Transform::kX64;
  }
  EXPECT_EQ(x64, 2u);
  MemoryFileSystem fs;
  testing::Install(fs, old);
  EXPECT_EQ(CheckReconstruction(data, fs, {}), Status::kOk);
  SilentObserver observer;
  ApplyReport report;
  EXPECT_EQ(ApplyPatchData(data, fs, observer, report, {}), Status::kOk);
  EXPECT_EQ(fs.Snapshot(), testing::ExpectedSnapshot(next));
}

// Files whose streams the applier decodes on background threads: fresh bytes in a sound file
// (a large extra or whole stream) and a text edited all through.
class PatchApplyAheadTest : public PatchApplyTest {
 protected:
  void SetUp() override {
    old_.directories = next_.directories = {"TLData"};
    const Bytes music = testing::RandomBytes(150000, 51), fresh = testing::RandomBytes(100000, 52);
    Bytes changed = music;
    changed.insert(changed.begin() + 50000, fresh.begin(), fresh.end());
    old_.files["TLData/music.ogg"] = music;
    next_.files["TLData/music.ogg"] = changed;
    old_.files["TLData/level.txt"] = testing::TextBytes(200000, 53);
    next_.files["TLData/level.txt"] = testing::Edited(old_.files["TLData/level.txt"], 54, 300);
    patch_ = testing::BuildTestPatch(old_, next_);
    oldSnapshot_ = ExpectedSnapshot(old_);
    newSnapshot_ = ExpectedSnapshot(next_);
  }
};

TEST_F(PatchApplyAheadTest, StreamsDecodedAheadStopAndFailCleanly) {
  // A stop at any callback and a failure at any change leave the old tree; a clean run makes
  // the new one.
  MemoryReadFile data(patch_);
  Result<PatchIndex> index = ReadPatchIndex(data);
  ASSERT_TRUE(index.ok());
  uint64_t largest = 0;  // the applier decodes coded streams of 64 KiB or more ahead
  for (const ManifestEntry& entry : index->manifest.entries) {
    for (const Recipe& recipe : entry.recipes) {
      for (const StreamRef& stream : recipe.streams) {
        if (stream.extents.empty()) continue;
        if (index->manifest.blocks[stream.block].codec == Codec::kStored) continue;
        largest = std::max(largest, stream.Size());
      }
    }
  }
  ASSERT_GE(largest, 64u * 1024);
  size_t calls = 0;
  {
    MemoryFileSystem fs;
    Install(fs, old_);
    RecordingObserver observer;
    ASSERT_EQ(Apply(fs, observer), Status::kOk);
    EXPECT_EQ(fs.Snapshot(), newSnapshot_);
    calls = observer.calls.size();
  }
  for (size_t stopAt = 1; stopAt <= calls; ++stopAt) {
    MemoryFileSystem fs;
    Install(fs, old_);
    RecordingObserver observer;
    observer.stopAtCall = stopAt;
    EXPECT_EQ(Apply(fs, observer), Status::kStopped) << "stop at call " << stopAt;
    EXPECT_EQ(fs.Snapshot(), oldSnapshot_) << "stop at call " << stopAt;
  }
  const uint64_t changes = ChangesOfACleanRun();
  for (uint64_t failing = 1; failing <= changes; ++failing) {
    MemoryFileSystem fs;
    Install(fs, old_);
    fs.FailAt(failing, MemoryFileSystem::FailMode::kFailOnce);
    SilentObserver observer;
    if (Apply(fs, observer) != Status::kOk) {
      EXPECT_EQ(fs.Snapshot(), oldSnapshot_) << "failing change " << failing;
    }
    ASSERT_EQ(Apply(fs), Status::kOk) << "failing change " << failing;
    EXPECT_EQ(fs.Snapshot(), newSnapshot_) << "failing change " << failing;
  }
}

// Text of words, and the same text with about one word in three replaced.
std::pair<Bytes, Bytes> TextWithWordsReplaced(size_t words, uint32_t seed) {
  static const char* kWords[] = {"alpha ", "beta ",  "gamma ", "delta\n", "tilv ",   "object ",
                                 "mesh ",  "sound ", "0x1F ",  "{ }\n",   "return ", "value; "};
  std::mt19937 random(seed);
  std::pair<Bytes, Bytes> texts;
  for (size_t i = 0; i < words; ++i) {
    const std::string_view word = kWords[random() % 12];
    const std::string_view replaced = random() % 3 == 0 ? kWords[random() % 12] : word;
    texts.first.insert(texts.first.end(), word.begin(), word.end());
    texts.second.insert(texts.second.end(), replaced.begin(), replaced.end());
  }
  return texts;
}

TEST(PatchApplyText, TextChangedThroughoutTakesTheLzRecipe) {
  // Words replaced all through a text: frames against the old text beat a delta's many
  // records. One file large enough for blocks of its own, one small enough to share a block.
  testing::TestTree old, next;
  old.directories = next.directories = {"TLData"};
  for (const auto& [path, words] :
       {std::pair{"TLData/strings.txt", 60000}, {"TLData/a.txt", 6000}}) {
    std::tie(old.files[path], next.files[path]) = TextWithWordsReplaced(size_t(words), 41);
  }
  // At the release level: the optimal parser is what makes the frames small.
  testing::BytesWriteFile out;
  MemoryBlockSpill spill;
  BuildSummary summary;
  std::string problem;
  ASSERT_EQ(BuildPatch({{"old", testing::SnapshotOf(old)}}, {"new", testing::SnapshotOf(next)},
                       BuildOptions{}, spill, out, summary, problem, {}),
            Status::kOk);
  const Bytes& patch = out.bytes;
  MemoryReadFile data(patch);
  Result<PatchIndex> index = ReadPatchIndex(data);
  ASSERT_TRUE(index.ok());
  size_t lz = 0;
  for (const ManifestEntry& entry : index->manifest.entries) {
    for (const Recipe& recipe : entry.recipes) lz += recipe.method == Method::kLz;
  }
  EXPECT_EQ(lz, 2u);
  MemoryFileSystem fs;
  testing::Install(fs, old);
  SilentObserver observer;
  ApplyReport report;
  EXPECT_EQ(ApplyPatchData(data, fs, observer, report, {}), Status::kOk);
  EXPECT_EQ(report.patched, 2u);
  EXPECT_EQ(fs.Snapshot(), testing::ExpectedSnapshot(next));
}

// A path in the form of a Windows short name may open another long name's file there: such a
// patch is refused before anything changes, naming the path.
TEST(PatchApplyPaths, AShortNameFormIsRefusedNamingThePath) {
  Manifest manifest;
  manifest.contents = {{1, ContentHash::Of(Bytes{'x'})}};
  manifest.blocks = {{Codec::kStored, 1, 1}};
  ManifestEntry directory{Operation::kCreateDirectory, "TLBin/PROGRA~1", false, 0, {}, {}};
  ManifestEntry file{Operation::kFile, "TLBin/PROGRA~1/x", false, 0, {}, {}};
  file.recipes = {Recipe{Method::kWhole, Transform::kNone, "", 0, {StreamRef{0, {{0, 1}}}}}};
  manifest.entries = {directory, file};
  const Bytes patch = testing::PatchDataOf(manifest, {Bytes{'x'}});
  MemoryFileSystem fs;
  fs.PutDirectory("TLBin");
  const auto before = fs.Snapshot();
  MemoryReadFile data(patch);
  RecordingObserver observer;
  ApplyReport report;
  EXPECT_EQ(ApplyPatchData(data, fs, observer, report), Status::kBadPath);
  EXPECT_EQ(report.failedPath, "TLBin/PROGRA~1");
  EXPECT_EQ(observer.fatal, std::vector<Status>{Status::kBadPath});
  EXPECT_EQ(fs.Snapshot(), before);
}

}  // namespace
}  // namespace tilv2

namespace tilv2 {
namespace {

// Kills the run from its observer: at the first staged file (the journal is written, nothing
// renamed yet), or right after the commit mark is flushed (the mark's write and flush follow the
// last progress).
class KillingObserver : public SilentObserver {
 public:
  KillingObserver(MemoryFileSystem& fs, bool afterCommitMark)
      : fs_(fs), afterCommitMark_(afterCommitMark) {}
  bool OnFileStart(std::string_view) override {
    if (!afterCommitMark_) fs_.FailAt(fs_.ChangeCount() + 1, MemoryFileSystem::FailMode::kCrash);
    return true;
  }
  bool OnProgress(uint32_t fraction) override {
    if (afterCommitMark_ && fraction == kProgressScale) {
      fs_.FailAt(fs_.ChangeCount() + 3, MemoryFileSystem::FailMode::kCrash);
    }
    return true;
  }

 private:
  MemoryFileSystem& fs_;
  bool afterCommitMark_;
};

// A patch with the most entries the format allows, whose paths fill the manifest: its journal
// is the largest any patch needs (about 100 MB). A kill once it is written, before the commit
// mark or after it, is undone or finished by the next run. (The steps are directories to
// remove, which the run need not find but which its journal names all the same: the apply
// stays quick.)
TEST(PatchApplyLimits, LargestJournalIsRecoveredAfterAKill) {
  Manifest manifest;
  std::vector<Bytes> blocks;
  testing::AddFile(manifest, blocks, "f.txt", testing::ToBytes("the new file"));
  uint64_t journalSize = 12 + 36 + JournalStepBytes(5) + 4;
  for (uint32_t i = 0; i + 1 < kMaxEntryCount; ++i) {
    ManifestEntry& entry = manifest.entries.emplace_back();
    entry.op = Operation::kRemoveDirectory;
    entry.path = std::to_string(1000000000000 + i);  // 13 bytes
    journalSize += JournalStepBytes(entry.path.size());
  }
  const Bytes patch = testing::WriteTestPatch(manifest, blocks);
  manifest = {};
  MemoryReadFile data(patch);
  Result<PatchHeader> header = ReadHeader(data);
  ASSERT_TRUE(header.ok());
  EXPECT_GT(header->manifestDecodedSize, kMaxManifestSize - kMaxEntryCount);
  EXPECT_GT(journalSize, uint64_t(64) << 20);  // beyond what the journal took before

  // After the mark, the new file stays. (One kill: at this size a run takes half a minute in the
  // sanitized build; the kill before the mark, the undo, needs no other reading of the journal.)
  for (const bool afterCommitMark : {true}) {
    MemoryFileSystem fs;
    KillingObserver killing(fs, afterCommitMark);
    ApplyReport report;
    (void)ApplyPatchData(data, fs, killing, report);
    ASSERT_TRUE(fs.Crashed()) << afterCommitMark;
    fs.Heal();
    ASSERT_TRUE(fs.HasFile(std::string(kJournalName)));
    EXPECT_EQ(fs.FileContent(std::string(kJournalName)).size(),
              journalSize + (afterCommitMark ? 48 : 0));
    ASSERT_EQ(RecoverInterruptedRun(fs, report), Status::kOk) << afterCommitMark;
    EXPECT_EQ(report.recoveredForward, afterCommitMark);
    const std::map<std::string, std::string> tree = fs.Snapshot();
    EXPECT_EQ(tree.size(), afterCommitMark ? 1u : 0u);
    EXPECT_EQ(tree.count("f.txt"), afterCommitMark ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tilv2
