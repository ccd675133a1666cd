// Stop requests and progress on patches that declare the format's extremes: a deletion of a
// content of 2^61 bytes (progress must still move) and files placed many GiB into a block
// (the skip must see the stop). A stop asked for at one callback must be answered at a later
// one within a bounded amount of work, counted in bytes read from the patch.
#include "engine/apply/apply_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "engine/testing/crafted_patches.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::RecordingObserver;

// Patch data that counts the bytes read from it (by any thread).
class CountingReadFile final : public ReadFile {
 public:
  explicit CountingReadFile(const Bytes& data) : inner_(data) {}
  uint64_t Size() const override { return inner_.Size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    read += out.size();
    return inner_.ReadAt(offset, out);
  }
  std::atomic<uint64_t> read{0};

 private:
  MemoryReadFile inner_;
};

// Asks to stop once `trigger` has seen a call (as a player's Cancel between two callbacks
// would): every later call refuses. Notes how much of the patch had been read then.
class CancellingObserver final : public RecordingObserver {
 public:
  CancellingObserver(const CountingReadFile& data,
                     std::function<bool(const CancellingObserver&)> trigger)
      : data_(data), trigger_(std::move(trigger)) {}
  bool OnFileStart(std::string_view path) override {
    return Answer(RecordingObserver::OnFileStart(path));
  }
  bool OnProgress(uint32_t fraction) override {
    return Answer(RecordingObserver::OnProgress(fraction));
  }

  bool requested = false;
  uint64_t readAtRequest = 0, readAtStop = 0;

 private:
  bool Answer(bool recorded) {
    if (requested) {
      readAtStop = data_.read;
      return false;
    }
    if (trigger_(*this)) {
      requested = true;
      readAtRequest = data_.read;
    }
    return recorded;
  }
  const CountingReadFile& data_;
  std::function<bool(const CancellingObserver&)> trigger_;
};

// The first progress call of the run; the progress call right after a file's start.
bool FirstProgress(const CancellingObserver& observer) {
  return observer.calls.back() == "progress";
}
bool StagingBegun(const CancellingObserver& observer) {
  const auto& calls = observer.calls;
  return calls.size() >= 2 && calls.back() == "progress" &&
         calls[calls.size() - 2].starts_with("file ");
}

struct CrashCase {
  const char* what;
  Bytes patch;
  std::function<bool(const CancellingObserver&)> trigger;
  uint64_t mostRead;  // bytes of the patch read between the request and the stop, at most
};

void ExpectStopsPromptly(const CrashCase& testCase, const testing::TestTree& installed) {
  MemoryFileSystem fs;
  testing::Install(fs, installed);
  const auto before = fs.Snapshot();
  CountingReadFile data(testCase.patch);
  CancellingObserver observer(data, testCase.trigger);
  ApplyReport report;
  EXPECT_EQ(ApplyPatchData(data, fs, observer, report), Status::kStopped) << testCase.what;
  EXPECT_TRUE(observer.requested) << testCase.what;
  EXPECT_LE(observer.readAtStop - observer.readAtRequest, testCase.mostRead) << testCase.what;
  EXPECT_EQ(fs.Snapshot(), before) << testCase.what;
  EXPECT_TRUE(observer.fatal.empty()) << testCase.what;
}

TEST(ApplyProgress, AHugeDeclaredDeletionLeavesProgressMovingAndStopsHeard) {
  const Bytes content = testing::RandomBytes(8u << 20, 1);
  const Bytes patch =
      testing::HugeDeletionPatch("TLData/big.bin", content, "TLData/old.bin", uint64_t(1) << 61);
  testing::TestTree installed;
  installed.directories = {"TLData"};
  installed.files = {{"TLData/old.bin", testing::ToBytes("old")}};

  // A whole run: the bar moves through the data hash and the staging, not only at the end.
  {
    MemoryFileSystem fs;
    testing::Install(fs, installed);
    MemoryReadFile data(patch);
    RecordingObserver observer;
    ApplyReport report;
    ASSERT_EQ(ApplyPatchData(data, fs, observer, report), Status::kOk);
    EXPECT_EQ(report.keptUnknown, 1u);
    ASSERT_FALSE(observer.progress.empty());
    EXPECT_EQ(observer.progress.back(), kProgressScale);
    EXPECT_TRUE(std::is_sorted(observer.progress.begin(), observer.progress.end()));
    const auto between = [&](uint32_t low, uint32_t high) {
      return std::any_of(observer.progress.begin(), observer.progress.end(),
                         [&](uint32_t p) { return p > low && p < high; });
    };
    EXPECT_TRUE(between(0, kProgressScale / 2)) << "the data hash moves the bar";
    EXPECT_TRUE(between(kProgressScale / 2, kProgressScale)) << "the staging moves the bar";
  }
  // One check's worth of work, and the chunk in which it fell due.
  const uint64_t mostRead = kWorkBetweenChecks + 256 * 1024;
  const CrashCase cases[] = {
      {"stop asked while the patch is hashed", patch, FirstProgress, mostRead},
      {"stop asked while the file is staged", patch, StagingBegun, mostRead},
  };
  for (const CrashCase& testCase : cases) ExpectStopsPromptly(testCase, installed);
}

TEST(ApplyProgress, AStopIsHeardWhileAReaderSkipsFarIntoABlock) {
  // 64 GiB of zeros in 2 MiB of zstd (each 64 KiB read decodes to 2 GiB): a reader that looked
  // for a stop only between the bytes it delivers would decode all of it first.
  constexpr uint64_t kBlock = uint64_t(64) << 30;
  testing::TestTree installed;
  installed.directories = {"TLData"};
  const CrashCase cases[] = {
      {"one byte at the end of the block, read in place",
       testing::FarIntoBlockPatch("TLData/far.bin", kBlock), StagingBegun, 64 * 1024},
      // The thread may read on while its reader passes the work on.
      {"64 KiB at the end of the block, decoded ahead on a thread",
       testing::FarIntoBlockPatch("TLData/far.bin", kBlock, 64 * 1024), StagingBegun, 256 * 1024},
  };
  for (const CrashCase& testCase : cases) ExpectStopsPromptly(testCase, installed);
}

TEST(ApplyProgress, ManyEmptyFilesMoveTheBarThroughStagingAndCommit) {
  // Empty files carry no bytes: the bar moves only by what each file's staging and rename
  // cost, and a stop is heard in either phase.
  constexpr uint32_t kFiles = 2000;
  const Bytes patch = testing::ManyEmptyFilesPatch(kFiles, 10);
  const auto filesStarted = [](const CancellingObserver& observer) {
    return size_t(std::count_if(observer.calls.begin(), observer.calls.end(),
                                [](const std::string& call) { return call.starts_with("file "); }));
  };
  {
    MemoryFileSystem fs;
    MemoryReadFile data(patch);
    RecordingObserver observer;
    ApplyReport report;
    ASSERT_EQ(ApplyPatchData(data, fs, observer, report), Status::kOk);
    EXPECT_EQ(fs.Snapshot().size(), kFiles + 10);
    ASSERT_FALSE(observer.progress.empty());
    EXPECT_EQ(observer.progress.back(), kProgressScale);
    EXPECT_TRUE(std::is_sorted(observer.progress.begin(), observer.progress.end()));
    // The fractions heard while the files are staged (from the first file's start to the
    // last's) and after the last one's start (its staging, then the commit).
    std::set<uint32_t> staging, commit;
    const auto& calls = observer.calls;
    const auto first = std::find_if(calls.begin(), calls.end(),
                                    [](const std::string& c) { return c.starts_with("file "); });
    const auto last = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) {
                        return c.starts_with("file ");
                      }).base();
    ASSERT_TRUE(first < last);
    size_t sent = size_t(std::count(calls.begin(), first, "progress"));
    for (auto call = first; call != calls.end(); ++call) {
      if (*call != "progress") continue;
      (call < last ? staging : commit).insert(observer.progress[sent++]);
    }
    EXPECT_GE(staging.size(), 10u) << "staging empty files moves the bar";
    EXPECT_GE(commit.size(), 10u) << "the renames move the bar";
  }
  const CrashCase cases[] = {
      {"stop asked while the files are staged", patch,
       [&](const CancellingObserver& observer) { return filesStarted(observer) == kFiles / 2; },
       kWorkBetweenChecks},
      {"stop asked while the files are renamed", patch,
       [&](const CancellingObserver& observer) {
         return filesStarted(observer) == kFiles && observer.progress.size() >= 2 &&
                observer.progress.back() > kProgressScale * 3 / 4 &&
                observer.progress.back() < kProgressScale;
       },
       kWorkBetweenChecks},
  };
  for (const CrashCase& testCase : cases) ExpectStopsPromptly(testCase, {});
}

TEST(ApplyProgress, TheObserverIsAskedAfterEveryMebibyteOfWork) {
  struct Counter : SilentObserver {
    bool OnProgress(uint32_t) override {
      ++calls;
      return true;
    }
    size_t calls = 0;
  } observer;
  ProgressMeter progress(observer);
  progress.AddTotal(uint64_t(1) << 61);  // the fraction never moves
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(progress.Advance(256 * 1024));
  EXPECT_EQ(observer.calls, 16u);  // the first call, then one every 4 advances
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(progress.Work(64 * 1024));
  EXPECT_EQ(observer.calls, 20u);
}

}  // namespace
}  // namespace tilv2
