// One patch built from several old builds, applied to each of them over the in-memory file
// system: every installation ends as the new build; an installation holding content no old
// build had is refused before any change, unless the patch carries a fallback for that file;
// interrupted runs are finished or undone whatever the build was.
#include "engine/apply/installed_contents.h"

#include <gtest/gtest.h>

#include "engine/apply/patch_apply.h"
#include "engine/common/relative_path.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::ExpectedSnapshot;
using testing::Install;
using testing::RecordingObserver;
using testing::TestTree;
using testing::ToBytes;

class MultiVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    series_ = testing::MakeBuildSeries();
    patch_ = testing::BuildMultiPatch(series_.Olds(), series_.next);
    newSnapshot_ = ExpectedSnapshot(series_.next);
  }

  Status Apply(const Bytes& patch, MemoryFileSystem& fs, ApplyObserver& observer,
               ApplyReport& report) {
    MemoryReadFile data(patch);
    ApplyOptions options;
    options.commitLast = {"TLBin/tilv2.exe"};
    return ApplyPatchData(data, fs, observer, report, options);
  }
  Status Apply(const Bytes& patch, MemoryFileSystem& fs) {
    SilentObserver observer;
    ApplyReport report;
    return Apply(patch, fs, observer, report);
  }

  testing::BuildSeries series_;
  Bytes patch_;
  std::map<std::string, std::string> newSnapshot_;
};

bool IsEngineName(const std::string& path) {
  return path == kJournalName || path.ends_with(kStagedSuffix) || path.ends_with(kBackupSuffix);
}

TEST_F(MultiVersionTest, EveryOldBuildBecomesTheNewBuild) {
  for (size_t build = 0; build < series_.olds.size(); ++build) {
    MemoryFileSystem fs;
    Install(fs, series_.olds[build]);
    MemoryReadFile data(patch_);
    EXPECT_EQ(CheckReconstruction(data, fs, {}), Status::kOk) << build;
    RecordingObserver observer;
    ApplyReport report;
    ASSERT_EQ(Apply(patch_, fs, observer, report), Status::kOk) << build;
    EXPECT_EQ(fs.Snapshot(), newSnapshot_) << build;
    EXPECT_TRUE(observer.fatal.empty());
    EXPECT_EQ(report.copied, 3u) << build;  // moved, renamed, copied: read from the old files
    EXPECT_EQ(report.deleted, 3u) << build;
    // The moved file was read before its old name went away.
    const auto& log = fs.Log();
    const auto staged = std::find(log.begin(), log.end(), "create Audio/music.ogg.~tlnew");
    const auto moved =
        std::find(log.begin(), log.end(), "rename Sounds/music.ogg -> Sounds/music.ogg.~tlold");
    ASSERT_NE(staged, log.end());
    EXPECT_LT(staged, moved);
    // Applying again changes nothing.
    const uint64_t changes = fs.ChangeCount();
    ASSERT_EQ(Apply(patch_, fs), Status::kOk);
    EXPECT_EQ(fs.ChangeCount(), changes);
  }
}

// Refused before any change, or, where a file has the size of a content expected there, once its
// hash shows otherwise (nothing installed is moved before that).
TEST_F(MultiVersionTest, ContentNoBuildHadIsRefusedAndLeftAsItWas) {
  const struct {
    const char* what;
    size_t build;
    std::function<void(MemoryFileSystem&)> tamper;
    Status expected;
    const char* names;
    bool sizeExpected = false;  // the file keeps the size of a content expected there
  } kCases[] = {
      {"a file to patch edited by hand", 1,
       [](MemoryFileSystem& fs) { fs.PutFile("TLData/config.txt", ToBytes("edited by hand")); },
       Status::kOldContentMismatch, "TLData/config.txt"},
      {"a file to patch of one build's size, other content", 0,
       [](MemoryFileSystem& fs) {
         Bytes content = fs.FileContent("TLBin/tilv2.exe");
         content[7] ^= 1;
         fs.PutFile("TLBin/tilv2.exe", content);
       },
       Status::kOldContentMismatch, "TLBin/tilv2.exe", true},
      {"the source of a moved file edited", 2,
       [](MemoryFileSystem& fs) { fs.PutFile("Sounds/music.ogg", ToBytes("not the music")); },
       Status::kOldContentMismatch, "Sounds/music.ogg"},
      {"the source of a moved file of its size, other content", 2,
       [](MemoryFileSystem& fs) {
         Bytes content = fs.FileContent("Sounds/music.ogg");
         content[0] ^= 1;
         fs.PutFile("Sounds/music.ogg", content);
       },
       Status::kOldContentMismatch, "Sounds/music.ogg", true},
      {"the source of a moved file missing", 0,
       [](MemoryFileSystem& fs) { fs.RemoveFile("Sounds/music.ogg"); }, Status::kNotFound,
       "Sounds/music.ogg"},
      {"a file to patch missing", 1,
       [](MemoryFileSystem& fs) { fs.RemoveFile("TLData/objects.package"); }, Status::kNotFound,
       "TLData/objects.package"},
      {"a file in the way of a new one", 0,
       [](MemoryFileSystem& fs) {
         fs.PutDirectory("Audio");
         fs.PutFile("Audio/music.ogg", ToBytes("mine"));
       },
       Status::kUnexpectedFile, "Audio/music.ogg"},
  };
  for (const auto& testCase : kCases) {
    MemoryFileSystem fs;
    Install(fs, series_.olds[testCase.build]);
    testCase.tamper(fs);
    const auto before = fs.Snapshot();
    const uint64_t changes = fs.ChangeCount();
    RecordingObserver observer;
    ApplyReport report;
    EXPECT_EQ(Apply(patch_, fs, observer, report), testCase.expected) << testCase.what;
    EXPECT_EQ(report.failedPath, testCase.names) << testCase.what;
    EXPECT_EQ(fs.Snapshot(), before) << testCase.what;
    EXPECT_EQ(observer.fatal.size(), 1u) << testCase.what;
    testing::ExpectNothingInstalledMoved(fs, changes, observer, testCase.sizeExpected,
                                         testCase.what);
    // CheckPatch says the same, and which file no recipe fits.
    MemoryReadFile data(patch_);
    SilentObserver silent;
    ASSERT_EQ(CheckPatch(data, fs, silent, report), testCase.expected) << testCase.what;
    ASSERT_FALSE(report.actions.empty());
    EXPECT_EQ(report.actions.back().path, testCase.names) << testCase.what;
    EXPECT_NE(report.actions.back().action.find("unknown"), std::string::npos);
  }
}

TEST_F(MultiVersionTest, FallbackReplacesContentNoBuildHad) {
  BuildOptions options;
  options.fallback = {"TLData/config.txt"};
  const Bytes patch = testing::BuildMultiPatch(series_.Olds(), series_.next, options);
  const Bytes edited = ToBytes("edited by hand");
  auto install = [&](MemoryFileSystem& fs) {
    Install(fs, series_.olds[1]);
    fs.PutFile("TLData/config.txt", edited);
  };
  MemoryFileSystem fs;
  install(fs);
  const auto before = fs.Snapshot();
  ASSERT_EQ(Apply(patch, fs), Status::kOk);
  EXPECT_EQ(fs.Snapshot(), newSnapshot_);
  const uint64_t total = fs.ChangeCount();

  // Interrupted anywhere, the run is finished or undone; undone, the edited file is back,
  // because the journal holds the hash of what was found, not of an old build's content.
  for (uint64_t crash = 1; crash <= total; ++crash) {
    MemoryFileSystem crashed;
    install(crashed);
    crashed.FailAt(crash, MemoryFileSystem::FailMode::kCrash);
    (void)Apply(patch, crashed);
    crashed.Heal();
    ApplyReport report;
    ASSERT_EQ(RecoverInterruptedRun(crashed, report), Status::kOk) << crash;
    const auto tree = crashed.Snapshot();
    EXPECT_TRUE(tree == before || tree == newSnapshot_) << "crash at change " << crash;
    ASSERT_EQ(Apply(patch, crashed), Status::kOk) << crash;
    EXPECT_EQ(crashed.Snapshot(), newSnapshot_) << crash;
  }
}

// Also when the file has the size of the content the old build had: the run that took it for
// that content finds otherwise before it moves anything, and plans again from the hashes.
TEST_F(MultiVersionTest, AFileToDeleteWithContentNoBuildHadIsKept) {
  Bytes sameSize = series_.olds[0].files.at("TLData/Old/legacy.dat");
  sameSize[10] ^= 1;
  for (const Bytes& mine : {ToBytes("the player's own notes"), sameSize}) {
    MemoryFileSystem fs;
    Install(fs, series_.olds[0]);
    fs.PutFile("TLData/Old/legacy.dat", mine);
    RecordingObserver observer;
    ApplyReport report;
    ASSERT_EQ(Apply(patch_, fs, observer, report), Status::kOk) << mine.size();
    EXPECT_EQ(report.keptUnknown, 1u);
    EXPECT_EQ(std::count(report.notes.begin(), report.notes.end(),
                         "kept TLData/Old/legacy.dat: its content is no old build's"),
              1);
    EXPECT_TRUE(observer.fatal.empty());
    auto expected = newSnapshot_;
    MemoryFileSystem kept;
    kept.PutDirectory("TLData/Old");
    kept.PutFile("TLData/Old/legacy.dat", mine);
    for (const auto& item : kept.Snapshot()) expected.insert(item);
    EXPECT_EQ(fs.Snapshot(), expected) << mine.size();
  }
}

TEST_F(MultiVersionTest, CrashAtAnyChangeIsFinishedOrUndoneForEveryBuild) {
  for (size_t build = 0; build < series_.olds.size(); ++build) {
    const auto oldSnapshot = ExpectedSnapshot(series_.olds[build]);
    MemoryFileSystem clean;
    Install(clean, series_.olds[build]);
    ASSERT_EQ(Apply(patch_, clean), Status::kOk);
    for (uint64_t crash = 1; crash <= clean.ChangeCount(); ++crash) {
      const std::string where =
          "build " + std::to_string(build) + " crash " + std::to_string(crash);
      MemoryFileSystem fs;
      Install(fs, series_.olds[build]);
      fs.FailAt(crash, MemoryFileSystem::FailMode::kCrash);
      (void)Apply(patch_, fs);
      fs.Heal();
      ApplyReport report;
      ASSERT_EQ(RecoverInterruptedRun(fs, report), Status::kOk) << where;
      const auto tree = fs.Snapshot();
      for (const auto& [path, state] : tree) EXPECT_FALSE(IsEngineName(path)) << where << path;
      EXPECT_TRUE(tree == oldSnapshot || tree == newSnapshot_) << where;
      ASSERT_EQ(Apply(patch_, fs), Status::kOk) << where;
      EXPECT_EQ(fs.Snapshot(), newSnapshot_) << where;
    }
  }
}

}  // namespace
}  // namespace tilv2
