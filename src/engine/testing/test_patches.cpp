// Test fixtures for the engine tests.
#include "engine/testing/test_patches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/testing/crafted_patches.h"

namespace tilv2::testing {

// Makes repeatable inputs for the engine tests: byte strings grown from fixed seeds, trees of
// files made of them, and patches from those trees. A tree becomes a snapshot for BuildPatch, or
// is installed into a MemoryFileSystem whose snapshot serves as the expected outcome. Patches that
// need an exact manifest go another way: the entry helpers append to a manifest and its block list
// in step, and WriteTestPatch joins the blocks and writes the result.
Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& byte : bytes) byte = uint8_t(random());
  return bytes;
}

Bytes TextBytes(size_t size, uint32_t seed) {
  static const char* kWords[] = {"alpha ", "beta ",  "gamma ", "delta\n", "tilv ",   "object ",
                                 "mesh ",  "sound ", "0x1F ",  "{ }\n",   "return ", "value; "};
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    const char* word = kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  // Whole words are appended until the size is reached, so the last may run over: size 4 with
  // "alpha " drawn first leaves "alph".
  bytes.resize(size);
  return bytes;
}

// Edits build on each other: a position is drawn from the length the earlier edits left. The loop
// ends early once deletions leave nothing, as random() % 0 is undefined.
Bytes Edited(const Bytes& original, uint32_t seed, int edits) {
  std::mt19937 random(seed);
  Bytes bytes = original;
  for (int i = 0; i < edits && !bytes.empty(); ++i) {
    const size_t at = random() % bytes.size();
    switch (random() % 3) {
      case 0:
        // Adds 1 to 200 modulo 256, which can never give the old value back: 250 with a remainder
        // of 9 becomes 260, stored as 4.
        bytes[at] = uint8_t(bytes[at] + 1 + random() % 200);
        break;
      case 1: {
        // One draw after the other, not as two arguments (whose order compilers choose): the
        // same edits whatever the compiler.
        const uint32_t insertSeed = uint32_t(random());
        const size_t length = 1 + random() % 64;
        const Bytes inserted = RandomBytes(length, insertSeed);
        bytes.insert(bytes.begin() + at, inserted.begin(), inserted.end());
        break;
      }
      default:
        // Removes 1 to 64 bytes, cut off at the end: with 10 bytes, `at` 8 and a remainder of 5,
        // min(10, 14) removes the last two.
        bytes.erase(bytes.begin() + at,
                    bytes.begin() + std::min(bytes.size(), at + 1 + random() % 64));
        break;
    }
  }
  return bytes;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TreeSnapshot SnapshotOf(const TestTree& tree) {
  TreeSnapshot snapshot;
  snapshot.directories = tree.directories;
  for (const auto& [path, content] : tree.files) snapshot.files.push_back({path, content});
  return snapshot;
}

void Install(MemoryFileSystem& fs, const TestTree& tree) {
  for (const std::string& directory : tree.directories) fs.PutDirectory(directory);
  for (const auto& [path, content] : tree.files) fs.PutFile(path, content);
}

std::map<std::string, std::string> ExpectedSnapshot(const TestTree& tree) {
  MemoryFileSystem fs;
  Install(fs, tree);
  return fs.Snapshot();
}

Bytes BuildTestPatch(const TestTree& old, const TestTree& next, unsigned threads) {
  BuildOptions options;
  options.threads = threads;
  return BuildMultiPatch({&old}, next, options);
}

Bytes BuildMultiPatch(const std::vector<const TestTree*>& olds, const TestTree& next,
                      BuildOptions options, BuildSummary* summary) {
  std::vector<OldBuild> oldBuilds;
  for (const TestTree* old : olds) {
    oldBuilds.push_back({"old " + std::to_string(oldBuilds.size() + 1), SnapshotOf(*old)});
  }
  BytesWriteFile out;
  MemoryBlockSpill spill;
  BuildSummary built;
  std::string problem;
  // Set after the caller's options arrive, so a level given there has no effect.
  options.level = 3;  // fast: the tests check correctness, not size
  const Status status =
      BuildPatch(oldBuilds, {"new", SnapshotOf(next)}, options, spill, out, built, problem, {});
  // EXPECT and not ASSERT, which returns without a value and can't stand in a function that
  // returns Bytes. After a failure the summary and bytes are still handed back.
  EXPECT_EQ(status, Status::kOk) << StatusName(status) << " " << problem;
  if (summary) *summary = built;
  return out.bytes;
}

Bytes WriteTestPatch(const Manifest& manifest, const std::vector<Bytes>& blocks) {
  Bytes data = PatchDataOf(manifest, blocks);
  EXPECT_FALSE(data.empty()) << "the patch could not be written";
  return data;
}

namespace {

uint32_t AddContent(Manifest& manifest, uint64_t size, const ContentDigest& hash) {
  manifest.contents.push_back({size, hash});
  return uint32_t(manifest.contents.size() - 1);
}

}  // namespace

ManifestEntry& AddFile(Manifest& manifest, std::vector<Bytes>& blocks, std::string path,
                       const Bytes& content) {
  return AddFile(manifest, blocks, std::move(path), Codec::kStored, content, content.size());
}

ManifestEntry& AddFile(Manifest& manifest, std::vector<Bytes>& blocks, std::string path,
                       Codec codec, Bytes stored, uint64_t declaredSize) {
  ManifestEntry entry;
  entry.op = Operation::kFile;
  entry.path = std::move(path);
  entry.newContent = AddContent(
      manifest, declaredSize, codec == Codec::kStored ? ContentHash::Of(stored) : ContentDigest{});
  Recipe whole;
  whole.method = Method::kWhole;
  whole.streams.resize(1);
  if (declaredSize > 0) {
    manifest.blocks.push_back({codec, stored.size(), declaredSize});
    blocks.push_back(std::move(stored));
    whole.streams[0] = {uint32_t(manifest.blocks.size() - 1), {{0, declaredSize}}};
  }
  entry.recipes = {whole};
  manifest.entries.push_back(std::move(entry));
  return manifest.entries.back();
}

ManifestEntry& DeleteFile(Manifest& manifest, std::string path, const Bytes& old) {
  ManifestEntry entry;
  entry.op = Operation::kDeleteFile;
  entry.path = std::move(path);
  entry.oldContents = {AddContent(manifest, old.size(), ContentHash::Of(old))};
  manifest.entries.push_back(std::move(entry));
  return manifest.entries.back();
}

void MakeDemoTrees(TestTree& old, TestTree& next) {
  const Bytes package = TextBytes(60000, 1);
  const Bytes exe = RandomBytes(12000, 2);
  old.directories = {"TLBin", "TLData", "TLData/Res", "TLData/Res/Objects", "TLData/Old"};
  old.files = {
      {"TLBin/tilv2.exe", exe},
      {"TLData/Res/Objects/objects.package", package},
      {"TLData/config.txt", ToBytes("resolution=640x480\n")},
      {"TLData/Old/legacy.dat", RandomBytes(5000, 3)},
      {"TLData/same.bin", RandomBytes(3000, 4)},
      {"readme.txt", ToBytes("The Tilv 2\n")},
  };
  next.directories = {"TLBin", "TLData", "TLData/Res", "TLData/Res/Objects", "TLData/Maps"};
  // Reads same.bin back from old.files, so that map must be filled first. In Edited(exe, 5) the 5
  // is the seed and the edit count is the default 20.
  next.files = {
      {"TLBin/tilv2.exe", Edited(exe, 5)},
      {"TLData/Res/Objects/objects.package", Edited(package, 6, 20)},
      {"TLData/config.txt", ToBytes("resolution=800x600\nsound=on\n")},
      {"TLData/Maps/island.map", TextBytes(8000, 7)},
      {"TLData/same.bin", old.files["TLData/same.bin"]},
      {"readme.txt", ToBytes("The Tilv 2\n")},
      {"TLData/empty.dat", {}},
  };
}

// The pointers refer to elements of `olds`: the series must outlive them, and `olds` must not be
// resized meanwhile.
std::vector<const TestTree*> BuildSeries::Olds() const {
  std::vector<const TestTree*> pointers;
  for (const TestTree& old : olds) pointers.push_back(&old);
  return pointers;
}

BuildSeries MakeBuildSeries() {
  const Bytes exe = RandomBytes(16000, 11), package = TextBytes(70000, 12);
  const Bytes music = RandomBytes(9000, 13), manual = TextBytes(7000, 14);
  const Bytes legacy = RandomBytes(3000, 15), readme = ToBytes("The Tilv 2\n");
  const Bytes notes = TextBytes(4000, 16);
  TestTree a;  // the oldest build
  a.directories = {"TLBin", "TLData", "TLData/Old", "Sounds"};
  a.files = {{"TLBin/tilv2.exe", exe},
             {"TLData/objects.package", package},
             {"TLData/config.txt", ToBytes("resolution=640x480\n")},
             {"TLData/notes.txt", notes},
             {"TLData/Old/legacy.dat", legacy},
             {"Sounds/music.ogg", music},
             {"manual.txt", manual},
             {"readme.txt", readme}};
  TestTree b = a;  // notes.txt deleted; objects.package as in a
  b.files["TLBin/tilv2.exe"] = Edited(exe, 21, 10);
  b.files.erase("TLData/notes.txt");
  TestTree c = b;  // notes.txt back, changed; config changed
  c.files["TLBin/tilv2.exe"] = Edited(b.files["TLBin/tilv2.exe"], 22, 10);
  c.files["TLData/objects.package"] = Edited(package, 23, 30);
  c.files["TLData/config.txt"] = ToBytes("resolution=800x600\n");
  c.files["TLData/notes.txt"] = Edited(notes, 24, 5);
  BuildSeries series;
  TestTree& next = series.next;
  next.directories = {"TLBin", "TLData", "Audio"};
  // Each build's exe is edited from the one before, so changes add up: next is 10 edits from c, 20
  // from b and 30 from a.
  next.files = {{"TLBin/tilv2.exe", Edited(c.files["TLBin/tilv2.exe"], 25, 10)},
                {"TLData/objects.package", Edited(c.files["TLData/objects.package"], 26, 30)},
                {"TLData/config.txt", ToBytes("resolution=800x600\nsound=on\n")},
                {"TLData/notes.txt", Edited(c.files["TLData/notes.txt"], 27, 5)},
                {"Audio/music.ogg", music},     // moved
                {"guide.txt", manual},          // renamed
                {"TLData/readme.txt", readme},  // a copy of a file kept as it is
                {"readme.txt", readme}};
  series.olds = {a, b, c};
  return series;
}

void ExpectNothingInstalledMoved(const MemoryFileSystem& fs, uint64_t changesBefore,
                                 const RecordingObserver& observer, bool stagedFirst,
                                 const std::string& what) {
  // Staging itself makes changes, so the change count can't be compared here; a rename in the log
  // is what would show that something installed was moved.
  if (stagedFirst) {
    for (const std::string& change : fs.Log()) {
      EXPECT_FALSE(change.starts_with("rename")) << what << ": " << change;
    }
  } else {
    EXPECT_EQ(fs.ChangeCount(), changesBefore) << what;
    EXPECT_EQ(std::count(observer.calls.begin(), observer.calls.end(), "confirm"), 0) << what;
  }
}

}  // namespace tilv2::testing
