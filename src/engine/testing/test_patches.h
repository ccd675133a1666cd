// Test fixtures: small build trees, patches built from them, recording observers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/apply/patch_apply.h"
#include "engine/builder/patch_build.h"
#include "engine/testing/memory_file_system.h"

namespace tilv2::testing {

struct TestTree {
  std::vector<std::string> directories;
  std::map<std::string, Bytes> files;
};

// Collects what is written, for patches built in memory.
class BytesWriteFile final : public WriteFile {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Status::kOk;
  }
  Status Flush() override { return Status::kOk; }
  Status Close() override { return Status::kOk; }
  Bytes bytes;
};

Bytes RandomBytes(size_t size, uint32_t seed);
// Text-like bytes: words from a small vocabulary (compressible, with repeats).
Bytes TextBytes(size_t size, uint32_t seed);
// A copy with scattered edits: changed bytes, insertions, deletions.
Bytes Edited(const Bytes& original, uint32_t seed, int edits = 20);
Bytes ToBytes(std::string_view text);

TreeSnapshot SnapshotOf(const TestTree& tree);
void Install(MemoryFileSystem& fs, const TestTree& tree);
// What MemoryFileSystem::Snapshot() shows for exactly this tree.
std::map<std::string, std::string> ExpectedSnapshot(const TestTree& tree);

// Builds a patch from `old` to `next`; fails the test on error.
Bytes BuildTestPatch(const TestTree& old, const TestTree& next, unsigned threads = 2);
// Builds one patch from every tree of `olds` to `next` (build names "old 1", "old 2", ...),
// compressing at level 3 (the tests check correctness; sizes only relative to each other).
// `summary` may be null. Fails the test on error.
Bytes BuildMultiPatch(const std::vector<const TestTree*>& olds, const TestTree& next,
                      BuildOptions options = {}, BuildSummary* summary = nullptr);

// Patch data with exactly this manifest (stored) and these blocks (`blocks[i]` holds the stored
// bytes of manifest.blocks[i]): the header and the data hash are filled in, everything else is
// as given, so a test can state what no builder writes (two names for one file, sizes,
// codecs).
Bytes WriteTestPatch(const Manifest& manifest, const std::vector<Bytes>& blocks);
// Entries for WriteTestPatch. AddFile: `path` made from its whole content, `stored` as a block
// of `codec` that declares `declaredSize` decoded bytes (by default: the content, stored).
// DeleteFile: `path` known to hold `old`.
ManifestEntry& AddFile(Manifest& manifest, std::vector<Bytes>& blocks, std::string path,
                       const Bytes& content);
ManifestEntry& AddFile(Manifest& manifest, std::vector<Bytes>& blocks, std::string path,
                       Codec codec, Bytes stored, uint64_t declaredSize);
ManifestEntry& DeleteFile(Manifest& manifest, std::string path, const Bytes& old);

// A demo-like pair with every operation kind: patched, replaced, added, deleted files,
// a new and a removed directory, unchanged files, and TLBin/tilv2.exe changed.
void MakeDemoTrees(TestTree& old, TestTree& next);

// Three old builds and the new one, as a game's releases go: files changed in some builds and
// not in others (objects.package is the same in the first two), a file deleted in the second
// build and added again in the third, a file moved to another folder and one renamed in the
// new build, a file copied under a second name, and a folder removed.
struct BuildSeries {
  std::vector<TestTree> olds;
  TestTree next;
  std::vector<const TestTree*> Olds() const;
};
BuildSeries MakeBuildSeries();

// Records every observer call; can answer "stop" at the Nth call.
class RecordingObserver : public ApplyObserver {
 public:
  bool OnStart() override { return Record("start"); }
  bool OnConfirm() override {
    if (fs) changesAtConfirm = fs->ChangeCount();
    return Record("confirm");
  }
  bool OnFileStart(std::string_view path) override { return Record("file " + std::string(path)); }
  bool OnProgress(uint32_t fraction) override {
    progress.push_back(fraction);
    return Record("progress");
  }
  bool OnWarning(std::string_view text) override { return Record("warning " + std::string(text)); }
  void OnFatal(Status status, std::string_view) override {
    fatal.push_back(status);
    Record("fatal");
  }

  std::vector<std::string> calls;
  std::vector<uint32_t> progress;
  std::vector<Status> fatal;
  size_t stopAtCall = 0;  // 1-based; 0 = never
  const MemoryFileSystem* fs = nullptr;
  uint64_t changesAtConfirm = 0;

 private:
  bool Record(std::string call) {
    calls.push_back(std::move(call));
    return stopAtCall == 0 || calls.size() < stopAtCall;
  }
};

// After a refused run, the installation as it was: with `stagedFirst` (a file had the size of a
// content expected there, and its hash showed otherwise only while the run staged) nothing
// installed was ever renamed; otherwise nothing changed at all and no confirmation was asked.
void ExpectNothingInstalledMoved(const MemoryFileSystem& fs, uint64_t changesBefore,
                                 const RecordingObserver& observer, bool stagedFirst,
                                 const std::string& what);

}  // namespace tilv2::testing
