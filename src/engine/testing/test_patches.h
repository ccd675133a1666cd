// Test fixtures: small build trees, patches built from them, recording observers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../builder/patch_build.h"
#include "../patch_apply.h"
#include "memory_file_system.h"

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

// Patch data with exactly this manifest and these payload bytes (`payloads[i][j]` is payload j
// of entry i): offsets, stored sizes and hashes are filled in, everything else is as given, so
// a test can state what no builder writes (two names for one file, sizes, codecs).
Bytes WriteTestPatch(const Manifest& manifest, const std::vector<std::vector<Bytes>>& payloads);
// Entries for WriteTestPatch: add `path` with `content` (stored), delete `path` holding `old`.
ManifestEntry AddEntry(std::string path, const Bytes& content);
ManifestEntry DeleteEntry(std::string path, const Bytes& old);

// A demo-like pair with every operation kind: patched, replaced, added, deleted files,
// a new and a removed directory, unchanged files, and TLBin/tilv2.exe changed.
void MakeDemoTrees(TestTree& old, TestTree& next);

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

}  // namespace tilv2::testing
