// The builder's choices across several old builds: which recipes each file gets, what they
// cost, and that the output does not depend on the thread count.
#include "engine/builder/patch_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "engine/common/relative_path.h"
#include "engine/testing/synthetic_pe.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::BuildMultiPatch;
using testing::Edited;
using testing::RandomBytes;
using testing::TestTree;
using testing::ToBytes;

Manifest ManifestOf(const Bytes& patch) {
  MemoryReadFile file(patch);
  Result<PatchIndex> index = ReadPatchIndex(file);
  EXPECT_TRUE(index.ok()) << StatusName(index.status());
  EXPECT_EQ(CheckDataHash(file, index->header, {}), Status::kOk);
  return index.ok() ? index->manifest : Manifest();
}

const ManifestEntry* EntryFor(const Manifest& manifest, std::string_view path) {
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

// "copy:Sounds/music.ogg", "delta:", "whole" for each recipe, in order.
std::vector<std::string> Recipes(const ManifestEntry& entry) {
  std::vector<std::string> out;
  for (const Recipe& recipe : entry.recipes) {
    out.push_back(std::string(MethodName(recipe.method)) +
                  (recipe.method == Method::kWhole ? "" : ":" + recipe.sourcePath));
  }
  return out;
}

TEST(PatchBuild, RecipesServeEveryOldBuildAtTheLeastCost) {
  const testing::BuildSeries series = testing::MakeBuildSeries();
  BuildSummary summary;
  const Manifest manifest = ManifestOf(BuildMultiPatch(series.Olds(), series.next, {}, &summary));
  ASSERT_EQ(manifest.builds, (std::vector<std::string>{"new", "old 1", "old 2", "old 3"}));
  const struct {
    const char* path;
    std::vector<std::string> recipes;
    size_t oldContents;
  } kFiles[] = {
      // Three builds, three contents: a delta from each.
      {"TLBin/tilv2.exe", {"delta:", "delta:", "delta:"}, 3},
      // Two builds share a content, and with it one delta.
      {"TLData/objects.package", {"delta:", "delta:"}, 2},
      // A short text with a line added: a delta from each old content costs less than the
      // whole file.
      {"TLData/config.txt", {"delta:", "delta:"}, 2},
      // Absent in one build: the whole content, which then serves every build.
      {"TLData/notes.txt", {"whole"}, 2},
      // Moved, renamed, copied: the new content is installed under another name.
      {"Audio/music.ogg", {"copy:Sounds/music.ogg"}, 0},
      {"guide.txt", {"copy:manual.txt"}, 0},
      {"TLData/readme.txt", {"copy:readme.txt"}, 0},
  };
  for (const auto& file : kFiles) {
    const ManifestEntry* entry = EntryFor(manifest, file.path);
    ASSERT_NE(entry, nullptr) << file.path;
    EXPECT_EQ(Recipes(*entry), file.recipes) << file.path;
    EXPECT_EQ(entry->oldContents.size(), file.oldContents) << file.path;
    EXPECT_FALSE(entry->fallback) << file.path;
  }
  EXPECT_EQ(EntryFor(manifest, "readme.txt"), nullptr) << "the same in every build";
  // Files gone from the new build, with every content the old builds had there.
  for (const char* path : {"Sounds/music.ogg", "manual.txt", "TLData/Old/legacy.dat"}) {
    const ManifestEntry* entry = EntryFor(manifest, path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->op, Operation::kDeleteFile) << path;
    EXPECT_EQ(entry->oldContents.size(), 1u) << path;
  }
  EXPECT_EQ(summary.copies, 3u);
  EXPECT_EQ(summary.deltas, 7u);
  EXPECT_EQ(summary.unchanged, 1u);
  EXPECT_EQ(summary.deleted, 3u);
  EXPECT_EQ(summary.directoriesCreated, 1u);
  EXPECT_EQ(summary.directoriesRemoved, 2u);
}

TEST(PatchBuild, MovedAndCopiedFilesCostAReferenceNotTheirContent) {
  // Incompressible contents, so that storing either would show in the size.
  TestTree old, next;
  old.directories = {"Maps", "Sounds"};
  old.files = {{"Maps/island.map", RandomBytes(250000, 1)},
               {"Sounds/a.wav", RandomBytes(222506, 2)}};
  next.directories = {"Levels", "Sounds"};
  next.files = {{"Levels/island-v2.map", old.files["Maps/island.map"]},
                {"Sounds/a.wav", old.files["Sounds/a.wav"]},
                {"Sounds/b.wav", old.files["Sounds/a.wav"]}};
  const Bytes patch = BuildMultiPatch({&old}, next);
  EXPECT_LT(patch.size(), 1000u);
  EXPECT_TRUE(ManifestOf(patch).blocks.empty());
}

TEST(PatchBuild, MovedOrRenamedAndChangedFilesGetADeltaFromTheirOldPlace) {
  // Incompressible contents, so that carrying either whole would show in the size.
  TestTree old, next;
  old.directories = {"Maps", "Sounds"};
  old.files = {{"Maps/Island.map", RandomBytes(250000, 51)},
               {"Sounds/theme-v1.ogg", RandomBytes(180000, 52)},
               {"Sounds/other.wav", RandomBytes(90000, 53)}};
  next.directories = {"Levels", "Sounds"};
  next.files = {// moved to another folder (the name's case changed too) and edited
                {"Levels/island.map", Edited(old.files["Maps/Island.map"], 54, 4)},
                // renamed in its folder and edited
                {"Sounds/theme-v2.ogg", Edited(old.files["Sounds/theme-v1.ogg"], 55, 4)},
                // new, with nothing like it in the old build
                {"Sounds/new.wav", RandomBytes(90000, 56)}};
  BuildSummary summary;
  const Bytes patch = BuildMultiPatch({&old}, next, {}, &summary);
  const Manifest manifest = ManifestOf(patch);
  for (const auto& [path, recipes] : std::map<std::string, std::vector<std::string>>{
           {"Levels/island.map", {"delta:Maps/Island.map"}},
           {"Sounds/theme-v2.ogg", {"delta:Sounds/theme-v1.ogg"}},
           // a delta from other.wav (same folder, extension and size) is tried, but it is
           // no smaller than the whole content
           {"Sounds/new.wav", {"whole"}}}) {
    const ManifestEntry* entry = EntryFor(manifest, path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(Recipes(*entry), recipes) << path;
  }
  EXPECT_EQ(summary.deltas, 2u);
  // The new file is carried whole; the two changed ones cost little beyond it.
  EXPECT_LT(patch.size(), 90000u + 5000u);
}

TEST(PatchBuild, SmallChangesToLargeFilesShareOneBlock) {
  // Two large files with a few bytes changed each: their streams are small, and one block for
  // all of them saves a block's coding overhead per stream.
  TestTree old, next;
  old.files = {{"TLData/a.dat", RandomBytes(300000, 41)},
               {"TLData/b.dat", RandomBytes(200000, 42)}};
  next.files = {{"TLData/a.dat", Edited(old.files["TLData/a.dat"], 43, 3)},
                {"TLData/b.dat", Edited(old.files["TLData/b.dat"], 44, 3)}};
  const Bytes patch = BuildMultiPatch({&old}, next);
  const Manifest manifest = ManifestOf(patch);
  ASSERT_EQ(manifest.entries.size(), 2u);
  for (const ManifestEntry& entry : manifest.entries) {
    EXPECT_EQ(Recipes(entry), std::vector<std::string>{"delta:"}) << entry.path;
  }
  EXPECT_EQ(manifest.blocks.size(), 1u);
}

TEST(PatchBuild, DeltasFromSeveralBuildsShareTheirNewBytes) {
  // A file of fresh data that grows with every build; each build's delta carries what came
  // after it, so separately they would carry the newest bytes again and again.
  std::vector<TestTree> olds(3);
  TestTree next;
  Bytes content = RandomBytes(100000, 30);
  for (uint32_t build = 0; build < 4; ++build) {
    const Bytes fresh = RandomBytes(40000, 31 + build);
    content.insert(content.begin() + long(content.size() / 2), fresh.begin(), fresh.end());
    (build < 3 ? olds[build] : next).files["TLData/objects.package"] = content;
  }
  uint64_t largest = 0, sum = 0;
  for (const TestTree& old : olds) {
    const uint64_t single = BuildMultiPatch({&old}, next).size();
    largest = std::max(largest, single);
    sum += single;
  }
  const uint64_t multi = BuildMultiPatch({&olds[0], &olds[1], &olds[2]}, next).size();
  EXPECT_LT(double(multi), 1.1 * double(largest)) << "sum of singles " << sum;
}

TEST(PatchBuild, DeltasOfSeveralBuildsPayForNewBytesOnce) {
  // New bytes the far build lacks and the near build holds with one byte in eight changed: the
  // near build's delta carries them as extra bytes, as the far one's does, not as a diff of its
  // own (which would add a tenth to the far build's patch).
  const Bytes base = RandomBytes(200000, 50), fresh = RandomBytes(30000, 51);
  TestTree far, near, next;
  Bytes content = base;
  content.insert(content.begin() + 100000, fresh.begin(), fresh.end());
  next.files["TLData/objects.package"] = content;
  far.files["TLData/objects.package"] = base;
  for (size_t i = 100000; i < 130000; i += 8) content[i] ^= 0x3c;
  near.files["TLData/objects.package"] = content;
  const uint64_t largest =
      std::max(BuildMultiPatch({&far}, next).size(), BuildMultiPatch({&near}, next).size());
  const uint64_t multi = BuildMultiPatch({&far, &near}, next).size();
  EXPECT_LT(double(multi), 1.03 * double(largest));
}

TEST(PatchBuild, AnExecutableTakesTheSmallerOfItsTransformedDeltaAndAnLzRecipe) {
  // Code that moved as whole functions: the transform makes the moved references free. Code
  // that moved about in short stretches: lz frames code a short match in fewer bytes than a
  // delta record does.
  const testing::SyntheticProgram program = testing::MakeProgram(41, 1000);
  const Bytes old = testing::LinkPeImage(program);
  const struct {
    const char* name;
    Bytes next;
    Method method;
    Transform transform;
  } kCases[] = {
      {"a function inserted", testing::LinkPeImage(testing::WithInsertedFunction(program, 500, 42)),
       Method::kDelta, Transform::kX86Branch},
      {"short stretches moved about", testing::WithScatteredCodePieces(old, 1200, 43), Method::kLz,
       Transform::kNone},
  };
  for (const auto& c : kCases) {
    TestTree before, after;
    before.files["TLBin/tilv2.exe"] = old;
    after.files["TLBin/tilv2.exe"] = c.next;
    const Bytes patch = BuildMultiPatch({&before}, after);
    const Manifest manifest = ManifestOf(patch);
    const ManifestEntry* entry = EntryFor(manifest, "TLBin/tilv2.exe");
    ASSERT_NE(entry, nullptr) << c.name;
    ASSERT_EQ(entry->recipes.size(), 1u) << c.name;
    EXPECT_EQ(entry->recipes[0].method, c.method) << c.name;
    EXPECT_EQ(entry->recipes[0].transform, c.transform) << c.name;
  }
}

TEST(PatchBuild, FallbackCarriesTheWholeContentAndSaysWhatItCosts) {
  const testing::BuildSeries series = testing::MakeBuildSeries();
  BuildSummary plain, chosen, all;
  BuildMultiPatch(series.Olds(), series.next, {}, &plain);
  BuildOptions one;
  one.fallback = {"TLData/objects.package", "readme.txt"};
  const Manifest withOne = ManifestOf(BuildMultiPatch(series.Olds(), series.next, one, &chosen));
  for (const char* path : {"TLData/objects.package", "readme.txt"}) {
    const ManifestEntry* entry = EntryFor(withOne, path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_TRUE(entry->fallback) << path;
    EXPECT_EQ(Recipes(*entry).back(), "whole") << path;
  }
  EXPECT_FALSE(EntryFor(withOne, "TLBin/tilv2.exe")->fallback);
  EXPECT_EQ(chosen.fallbackFiles, 2u);
  EXPECT_GT(chosen.fallbackBytes, 0u);
  EXPECT_EQ(plain.fallbackFiles, 0u);

  BuildOptions every;
  every.fallbackAllChanged = true;
  const Manifest withAll = ManifestOf(BuildMultiPatch(series.Olds(), series.next, every, &all));
  for (const ManifestEntry& entry : withAll.entries) {
    if (entry.op == Operation::kFile) {
      EXPECT_TRUE(entry.fallback) << entry.path;
    }
  }
  EXPECT_EQ(EntryFor(withAll, "readme.txt"), nullptr) << "unchanged everywhere";
  EXPECT_GT(all.fallbackBytes, chosen.fallbackBytes);

  BuildOptions unknown;
  unknown.fallback = {"no/such/file"};
  std::vector<OldBuild> olds = {{"old", testing::SnapshotOf(series.olds[0])}};
  testing::BytesWriteFile out;
  MemoryBlockSpill spill;
  BuildSummary summary;
  std::string problem;
  EXPECT_EQ(BuildPatch(olds, {"new", testing::SnapshotOf(series.next)}, unknown, spill, out,
                       summary, problem, {}),
            Status::kBadArgument);
  EXPECT_NE(problem.find("no/such/file"), std::string::npos);
}

TEST(PatchBuild, SameInputsGiveTheSameBytesAtAnyThreadCount) {
  const testing::BuildSeries series = testing::MakeBuildSeries();
  BuildOptions options;
  options.threads = 1;
  const Bytes reference = BuildMultiPatch(series.Olds(), series.next, options);
  for (unsigned threads : {2u, 3u, 8u}) {
    options.threads = threads;
    EXPECT_EQ(BuildMultiPatch(series.Olds(), series.next, options), reference) << threads;
  }
}

TEST(PatchBuild, TreesThePatchCannotDescribeAreRefused) {
  const struct {
    const char* what;
    TestTree old, next;
    Status expected;
    std::string named;  // in the message
  } kCases[] = {
      {"a name changes only in case",
       {{}, {{"A.txt", ToBytes("1")}}},
       {{}, {{"a.txt", ToBytes("2")}}},
       Status::kUnsupported,
       "A.txt (in old build old) -> a.txt (in the new build)"},
      {"a file becomes a directory",
       {{}, {{"x", ToBytes("1")}}},
       {{"x"}, {{"x/y", ToBytes("2")}}},
       Status::kUnsupported,
       "a file becomes a directory or a directory a file: x"},
      {"a path Windows cannot hold",
       {{}, {}},
       {{}, {{"con.txt", ToBytes("2")}}},
       Status::kBadPath,
       "path not allowed in a patch: con.txt (the name \"con.txt\" is not allowed in a patch"},
      {"a short name's form, which may open another file on Windows",
       {{}, {}},
       {{"TLBin", "TLBin/PROGRA~1"}, {{"TLBin/PROGRA~1/x", ToBytes("2")}}},
       Status::kBadPath,
       // The first path refused is named: directories are looked at before files.
       "path not allowed in a patch: TLBin/PROGRA~1 (a name in the form of a Windows short name, "
       "such as PROGRA~1, may open another file on Windows)"},
      {"names that differ only in case",
       {{}, {}},
       {{}, {{"Data/a.txt", ToBytes("1")}, {"Data/A.txt", ToBytes("2")}}},
       Status::kUnsupported,
       "Windows takes for one name: Data/A.txt and Data/a.txt"},
  };
  for (const auto& testCase : kCases) {
    std::vector<OldBuild> olds = {{"old", testing::SnapshotOf(testCase.old)}};
    testing::BytesWriteFile out;
    MemoryBlockSpill spill;
    BuildSummary summary;
    std::string problem;
    EXPECT_EQ(BuildPatch(olds, {"new", testing::SnapshotOf(testCase.next)}, {}, spill, out, summary,
                         problem, {}),
              testCase.expected)
        << testCase.what;
    EXPECT_NE(problem.find(testCase.named), std::string::npos) << testCase.what << ": " << problem;
  }
  {
    // A rename only in case says which build spells it how, and why it is refused.
    const TestTree old{{"Data"}, {{"Data/a.txt", ToBytes("1")}}};
    const TestTree next{{"Data"}, {{"Data/A.txt", ToBytes("1")}}};
    std::vector<OldBuild> olds = {{"1.0.0.933", testing::SnapshotOf(old)}};
    testing::BytesWriteFile out;
    MemoryBlockSpill spill;
    BuildSummary summary;
    std::string problem;
    EXPECT_EQ(
        BuildPatch(olds, {"new", testing::SnapshotOf(next)}, {}, spill, out, summary, problem, {}),
        Status::kUnsupported);
    EXPECT_EQ(problem.rfind("a name changes only in case: Data/a.txt (in old build 1.0.0.933) -> "
                            "Data/A.txt (in the new build). A patch cannot carry such a rename",
                            0),
              0u)
        << problem;
  }
  // Two old builds spelling a deleted path differently cannot share one delete entry.
  const TestTree a{{}, {{"Old.dat", ToBytes("1")}}}, b{{}, {{"old.dat", ToBytes("1")}}};
  std::vector<OldBuild> olds = {{"a", testing::SnapshotOf(a)}, {"b", testing::SnapshotOf(b)}};
  testing::BytesWriteFile out;
  MemoryBlockSpill spill;
  BuildSummary summary;
  std::string problem;
  EXPECT_EQ(BuildPatch(olds, {"new", {}}, {}, spill, out, summary, problem, {}),
            Status::kUnsupported);
}

// How many files the builder holds at once, over every tree.
struct HeldCount {
  std::atomic<int> now{0}, most{0};
};

// Serves files from memory and counts them while the builder holds them.
class CountingReader final : public TreeReader {
 public:
  CountingReader(const TestTree& tree, HeldCount& held) : tree_(tree), held_(held) {}
  Result<ContentView> Load(const std::string& path, uint64_t, std::string&) const override {
    const int now = ++held_.now;
    for (int most = held_.most.load();
         now > most && !held_.most.compare_exchange_weak(most, now);) {
    }
    ++loads_;
    std::shared_ptr<const void> release(nullptr, [&held = held_](const void*) { --held.now; });
    return ContentView{tree_.files.at(path), std::move(release)};
  }
  int Loads() const { return loads_; }

 private:
  const TestTree& tree_;
  HeldCount& held_;
  mutable std::atomic<int> loads_{0};
};

TreeSnapshot ReadThrough(const TestTree& tree, const std::shared_ptr<const TreeReader>& reader) {
  TreeSnapshot snapshot;
  snapshot.directories = tree.directories;
  for (const auto& [path, bytes] : tree.files)
    snapshot.files.emplace_back(path, bytes.size(), reader);
  return snapshot;
}

TEST(PatchBuild, HoldsAboutOneFileAThreadWhateverTheTreeHolds) {
  TestTree old, next;
  for (int i = 0; i < 2000; ++i) {
    // Appended a piece at a time: g++ 12 at -O2 takes `"d" + std::to_string(...)` for an
    // overlapping copy (-Wrestrict).
    std::string path = "d";
    path += std::to_string(i % 20);
    path += "/f";
    path += std::to_string(i);
    old.files[path] = RandomBytes(100 + i % 300, uint32_t(i));
    next.files[path] = i % 4 ? old.files[path] : Edited(old.files[path], uint32_t(i), 1);
  }
  next.files["big.bin"] = RandomBytes(300000, 1);
  old.files["big.bin"] = Edited(next.files["big.bin"], 2);
  HeldCount held;
  auto oldReader = std::make_shared<CountingReader>(old, held);
  auto newReader = std::make_shared<CountingReader>(next, held);
  BuildOptions options;
  options.threads = 4;
  options.level = 3;
  testing::BytesWriteFile out;
  MemoryBlockSpill spill;
  BuildSummary summary;
  std::string problem;
  ASSERT_EQ(
      BuildPatch({{"old 1", ReadThrough(old, oldReader)}}, {"new", ReadThrough(next, newReader)},
                 options, spill, out, summary, problem, {}),
      Status::kOk)
      << problem;
  // Hashing: a file per thread across both trees; recipes: the new file and one source.
  EXPECT_LE(held.most, 4);
  EXPECT_EQ(held.now, 0);
  // Every file is hashed; only the changed ones are read again.
  EXPECT_EQ(oldReader->Loads(), 2001 + 501);
  EXPECT_EQ(newReader->Loads(), 2001 + 501);
  EXPECT_EQ(out.bytes, BuildMultiPatch({&old}, next, options));
}

// A tree of `count` directories named by a number in `width` digits, below `prefix`.
TestTree NumberedDirectories(size_t count, const std::string& prefix, size_t width) {
  TestTree tree;
  tree.directories.reserve(count + 1);
  if (!prefix.empty()) tree.directories.push_back(prefix.substr(0, prefix.size() - 1));
  for (size_t i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    number.insert(0, width - number.size(), '0');
    tree.directories.push_back(prefix + number);
  }
  return tree;
}

TEST(PatchBuild, TreesBeyondTheFormatsLimitsAreRefusedNamingTheLimit) {
  const std::string longName(kMaxComponentBytes, 'n');
  // 16 names of 248 bytes and their slashes: 3984 bytes; the rest makes up the length.
  std::string longest;
  for (int i = 0; i < 16; ++i) longest += longName + "/";
  const std::string fullLength = longest + std::string(kMaxRelativePathBytes - longest.size(), 'x');
  std::string deepest;  // "d/d/…/d": as many folders as the path length allows, and one more
  for (size_t i = 0; i < kMaxRelativePathBytes / 2 + 1; ++i) deepest += i ? "/d" : "d";
  // Long paths fill the manifest before the entry count runs out.
  const std::string manifestPrefix = longest.substr(0, longest.size() - 1) + "/" +
                                     std::string(kMaxRelativePathBytes - longest.size() - 5, 'm') +
                                     "/";
  const struct {
    const char* what;
    TestTree next;
    Status expected;
    std::vector<std::string> named;  // in the message
  } kCases[] = {
      {"a path at the limit", {{}, {{fullLength, ToBytes("x")}}}, Status::kOk, {}},
      {"a path one byte longer",
       {{}, {{fullLength + "x", ToBytes("x")}}},
       Status::kBadPath,
       {"4097 bytes, more than the 4096", fullLength + "x"}},
      {"a name at the limit", {{}, {{longName, ToBytes("x")}}}, Status::kOk, {}},
      {"a name one byte longer",
       {{}, {{"Data/" + longName + "n", ToBytes("x")}}},
       Status::kBadPath,
       {"249 bytes, more than the 248", "Data/" + longName + "n"}},
      {"folders deeper than a path can be",
       {{deepest}, {}},
       Status::kBadPath,
       {"4097 bytes, more than the 4096", deepest}},
      {"more entries than a patch holds",
       NumberedDirectories(kMaxEntryCount + 1, "", 7),
       Status::kUnsupported,
       {"1048577 entries, more than the 1048576"}},
      {"a manifest larger than a patch holds",
       NumberedDirectories(kMaxManifestSize / kMaxRelativePathBytes + 64, manifestPrefix, 4),
       Status::kUnsupported,
       {"the manifest would take", "more than the 16777216"}},
  };
  for (const auto& testCase : kCases) {
    std::vector<OldBuild> olds = {{"old", {}}};
    testing::BytesWriteFile out;
    MemoryBlockSpill spill;
    BuildSummary summary;
    std::string problem;
    EXPECT_EQ(BuildPatch(olds, {"new", testing::SnapshotOf(testCase.next)}, {}, spill, out, summary,
                         problem, {}),
              testCase.expected)
        << testCase.what << ": " << problem.substr(0, 200);
    for (const std::string& text : testCase.named) {
      EXPECT_NE(problem.find(text), std::string::npos)
          << testCase.what << ": " << problem.substr(0, 200);
    }
  }
}

// Progress while one file is built, and a stop request in the middle of it.
struct ProgressSeen {
  std::string path;
  uint64_t done = 0, total = 0;
};

Status BuildWatched(const TestTree& old, const TestTree& next, const std::atomic<bool>* stop,
                    const std::function<void(const ProgressSeen&)>& watch) {
  BuildOptions options;
  options.level = 3;
  options.threads = 2;
  options.stop = stop;
  testing::BytesWriteFile out;
  MemoryBlockSpill spill;
  BuildSummary summary;
  std::string problem;
  return BuildPatch({{"old", testing::SnapshotOf(old)}}, {"new", testing::SnapshotOf(next)},
                    options, spill, out, summary, problem,
                    [&](std::string_view path, uint64_t done, uint64_t total) {
                      watch({std::string(path), done, total});
                    });
}

TEST(PatchBuild, ProgressMovesInsideALargeFileAndAStopEndsTheBuild) {
  TestTree old, next;
  old.files["TLData/world.lvl"] = testing::TextBytes(3 << 20, 1);
  next.files["TLData/world.lvl"] = Edited(old.files["TLData/world.lvl"], 2);
  next.files["TLData/intro.bik"] = testing::TextBytes(3 << 20, 3);  // new: its whole content
  std::vector<ProgressSeen> seen;
  ASSERT_EQ(BuildWatched(old, next, nullptr, [&](const ProgressSeen& p) { seen.push_back(p); }),
            Status::kOk);
  const uint64_t total = next.files["TLData/world.lvl"].size() + (3 << 20);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().done, total);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].done, seen[i - 1].done) << "progress never goes back";
    EXPECT_EQ(seen[i].total, total);
  }
  // Each file's bytes are counted while it is worked on, not only once it is done.
  for (const auto& [path, content] : next.files) {
    std::set<uint64_t> inside;
    uint64_t start = UINT64_MAX;
    for (const ProgressSeen& p : seen) {
      if (p.path != path) continue;
      start = std::min(start, p.done);
      if (p.done > start && p.done < start + content.size()) inside.insert(p.done);
    }
    EXPECT_GE(inside.size(), 3u) << path;
  }

  // Asked to stop a third of the way through the new file: the build ends with kStopped at once.
  std::atomic<bool> stop{false};
  size_t afterStop = 0;
  EXPECT_EQ(BuildWatched(old, next, &stop,
                         [&](const ProgressSeen& p) {
                           if (stop) ++afterStop;
                           if (p.path == "TLData/intro.bik" && p.done > (1 << 20)) {
                             stop = true;
                           }
                         }),
            Status::kStopped);
  EXPECT_TRUE(stop);
  EXPECT_LE(afterStop, 1u);
  // Asked before it begins (while the trees are hashed): nothing is built.
  seen.clear();
  EXPECT_EQ(BuildWatched(old, next, &stop, [&](const ProgressSeen& p) { seen.push_back(p); }),
            Status::kStopped);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tilv2
