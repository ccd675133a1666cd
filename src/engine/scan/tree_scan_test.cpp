// The tree scan on a real directory: sorted paths, contents read only while the builder holds
// them, refused special files and paths, and the system's reason when a read fails.
#include "engine/scan/tree_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/common/relative_path.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

namespace fs = std::filesystem;

// Runs the tree scan and its reader against real files in a temporary directory made afresh for
// each test. Tests fill it with Put, scan it, and then either load files straight from the
// snapshot or hand two scans to Build, which runs the patch builder on them. Contents are read at
// Load, not during the scan, so a change made between scan and build surfaces as a build failure.
// The resource checks count entries under /proc and need a system that provides it.
class ScannedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tilv2-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(const std::string& path, const std::string& content) {
    // An ofstream creates the file but not its directories, so these come first.
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a scan follows. An existing file is replaced.
    std::ofstream(root_ + "/" + path, std::ios::binary) << content;
  }
  void Put(const std::string& path, const Bytes& content) {
    Put(path, std::string(content.begin(), content.end()));
  }
  std::string root_;
};

// The descriptors and the memory mappings the process holds now.
size_t OpenDescriptors() {
  // Listing the directory takes a descriptor of its own, which is counted too. It is part of every
  // result, so it cancels out when two counts are compared.
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}
size_t Mappings() {
  std::ifstream maps("/proc/self/maps");
  // The maps file has one line for each mapping.
  return size_t(std::count(std::istreambuf_iterator<char>(maps), {}, '\n'));
}

Status Build(const ScannedTree& old, const ScannedTree& next, Bytes& patch, std::string& problem,
             const BuildProgress& progress = {}) {
  BuildOptions options;
  options.threads = 4;
  options.level = 3;
  testing::BytesWriteFile out;
  MemoryBlockSpill spill;
  BuildSummary summary;
  const Status status = BuildPatch({{"old 1", old.snapshot}}, {"new", next.snapshot}, options,
                                   spill, out, summary, problem, progress);
  // Copied whatever the status is, so after a failure the caller gets the bytes written up to
  // then.
  patch = out.bytes;
  return status;
}

TEST_F(ScannedDirectory, ListsEveryDirectoryAndFileSortedWithTheirBytes) {
  Put("b/z.txt", "zz");
  Put("b/a.txt", "");
  Put("a.txt", "hello");
  // No file lies in this directory, so it can appear in the result only if directories are listed
  // for themselves.
  fs::create_directories(root_ + "/b/empty");
  std::string problem;
  Result<ScannedTree> tree = ScanTree(root_, problem);
  ASSERT_TRUE(tree.ok()) << problem;
  EXPECT_EQ(tree->snapshot.directories, (std::vector<std::string>{"b", "b/empty"}));
  std::vector<std::pair<std::string, std::string>> files;
  for (const TreeFile& file : tree->snapshot.files) {
    std::string reason;
    // The scan has finished by now; each file is opened here, by its path below the root. The
    // empty b/a.txt takes the reader's early return for size 0.
    Result<ContentView> content = file.Load(reason);
    ASSERT_TRUE(content.ok()) << reason;
    files.emplace_back(file.path, std::string(content->bytes.begin(), content->bytes.end()));
  }
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                       {"a.txt", "hello"}, {"b/a.txt", ""}, {"b/z.txt", "zz"}}));
}

TEST_F(ScannedDirectory, RefusesLinksAndMissingRoots) {
  Put("TLBin/tilv2.exe", "MZ");
  // The link's target exists beside it, so the refusal is due to the link itself and not to a
  // dangling name.
  fs::create_symlink("tilv2.exe", root_ + "/TLBin/link.exe");
  std::string problem;
  EXPECT_EQ(ScanTree(root_, problem).status(), Status::kUnsupported);
  EXPECT_NE(problem.find("TLBin/link.exe"), std::string::npos) << problem;
  // Cleared so that the second check sees only what the second scan wrote.
  problem.clear();
  EXPECT_EQ(ScanTree(root_ + "/missing", problem).status(), Status::kNotFound);
  EXPECT_NE(problem.find("missing"), std::string::npos) << problem;
}

TEST_F(ScannedDirectory, SkipLeavesOutEntriesAndWhatIsBelowThem) {
  Put("keep.txt", "k");
  Put("game.log", "l");
  Put("Saves/slot1.sav", "s");
  Put("Saves/deep/slot2.sav", "s");
  // A link that is left out is never looked at, so it no longer fails the scan.
  fs::create_symlink("keep.txt", root_ + "/link.txt");
  std::vector<std::pair<std::string, bool>> asked;
  std::string problem;
  Result<ScannedTree> tree = ScanTree(root_, problem, [&](std::string_view path, bool directory) {
    asked.emplace_back(std::string(path), directory);
    return path == "game.log" || path == "Saves" || path == "link.txt";
  });
  ASSERT_TRUE(tree.ok()) << problem;
  EXPECT_TRUE(tree->snapshot.directories.empty());
  ASSERT_EQ(tree->snapshot.files.size(), 1u);
  EXPECT_EQ(tree->snapshot.files[0].path, "keep.txt");
  // Saves is asked about once and nothing below it is, which shows that the walk does not descend
  // into a skipped directory. The order is by byte value, so the capital S comes before the small
  // letters.
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, bool>>{
                {"Saves", true}, {"game.log", false}, {"keep.txt", false}, {"link.txt", false}}));
}

}  // namespace
}  // namespace tilv2

namespace tilv2 {
namespace {

TEST_F(ScannedDirectory, ABuildHoldsAFewFilesOpenWhateverTheTreeHolds) {
  // Thousands of small files, and a few larger than what is read into memory (mapped).
  testing::TestTree old, next;
  for (int i = 0; i < 3000; ++i) {
    // Appended a piece at a time: g++ 12 at -O2 takes `"d" + std::to_string(...)` for an
    // overlapping copy (-Wrestrict).
    std::string path = "d";
    // Spreads the files over 30 directories, 100 in each.
    path += std::to_string(i % 30);
    path += "/f";
    path += std::to_string(i);
    path += ".txt";
    old.files[path] = testing::TextBytes(40 + i % 200, uint32_t(i));
    // Every third file, 1000 in all, goes through Edited; the others are the same on both sides.
    next.files[path] = i % 3 ? old.files[path] : testing::Edited(old.files[path], uint32_t(i), 1);
  }
  for (int i = 0; i < 3; ++i) {
    const std::string path = "big/b" + std::to_string(i) + ".bin";
    old.files[path] = testing::RandomBytes(kReadIntoMemoryBytes + 4096, uint32_t(7 + i));
    next.files[path] = testing::Edited(old.files[path], uint32_t(i));
  }
  for (const auto& [path, content] : old.files) Put("old/" + path, content);
  for (const auto& [path, content] : next.files) Put("new/" + path, content);

  // Taken after the files are written and before the first scan, so that later differences come
  // from scanning and building alone.
  const size_t descriptors = OpenDescriptors(), mappings = Mappings();
  std::string problem;
  Result<ScannedTree> oldTree = ScanTree(root_ + "/old", problem);
  Result<ScannedTree> newTree = ScanTree(root_ + "/new", problem);
  ASSERT_TRUE(oldTree.ok() && newTree.ok()) << problem;
  EXPECT_EQ(newTree->snapshot.files.size(), 3003u);
  EXPECT_EQ(OpenDescriptors(), descriptors) << "the scan keeps no file open";
  EXPECT_LT(Mappings(), mappings + 64) << "the scan maps no file";

  size_t mostDescriptors = 0, mostMappings = 0, calls = 0;
  Bytes patch;
  const Status status =
      Build(*oldTree, *newTree, patch, problem, [&](std::string_view, uint64_t, uint64_t) {
        // Samples calls 0, 50, 100 and so on, since each sample reads through /proc.
        if (calls++ % 50) return;
        mostDescriptors = std::max(mostDescriptors, OpenDescriptors());
        mostMappings = std::max(mostMappings, Mappings());
      });
  ASSERT_EQ(status, Status::kOk) << problem;
  // More than 100 calls means at least three samples. Without any, both maxima would stay 0 and
  // the limits below would hold without testing anything.
  EXPECT_GT(calls, 100u);
  // Worker threads and the allocator take some mappings; files would take thousands.
  EXPECT_LT(mostDescriptors, descriptors + 8);
  // The margin leaves room for threads and the allocator, yet is far below the 3003 files on each
  // side.
  EXPECT_LT(mostMappings, mappings + 200);
  // Back to the starting count: the build has closed what it opened, though both snapshots are
  // still alive.
  EXPECT_EQ(OpenDescriptors(), descriptors);

  // The same bytes as a build from the contents in memory.
  BuildOptions options;
  options.threads = 4;
  EXPECT_EQ(patch, testing::BuildMultiPatch({&old}, next, options));
}

TEST_F(ScannedDirectory, AFileThatCannotBeReadIsNamedWithTheSystemsReason) {
  Put("old/a.txt", "old a");
  Put("old/Data/b.txt", "old b");
  Put("new/a.txt", "new a");
  Put("new/Data/b.txt", "new b");
  const struct {
    const char* what;
    std::function<void()> change;  // after the scan
    Status expected;
    std::string message;
  } kCases[] = {
      {"removed", [&] { fs::remove(root_ + "/new/Data/b.txt"); }, Status::kNotFound,
       "cannot read " + root_ + "/new/Data/b.txt: open: No such file or directory (errno 2)"},
      {"grown", [&] { Put("new/Data/b.txt", "new b, longer"); }, Status::kIoError,
       "cannot read " + root_ +
           "/new/Data/b.txt: it changed while the patch was built (5 bytes, now 13 bytes)"},
      {"made a directory",
       [&] {
         // A directory can be opened for reading, so open succeeds here and it is the reader's
         // fstat check that notices the change.
         fs::remove(root_ + "/new/Data/b.txt");
         fs::create_directory(root_ + "/new/Data/b.txt");
       },
       Status::kIoError,
       "cannot read " + root_ +
           "/new/Data/b.txt: it changed while the patch was built (5 bytes, now not a regular "
           "file)"},
  };
  // Both trees are scanned anew for each case, so the size on record for new/Data/b.txt is again
  // the 5 bytes of "new b".
  for (const auto& testCase : kCases) {
    std::string problem;
    Result<ScannedTree> oldTree = ScanTree(root_ + "/old", problem);
    Result<ScannedTree> newTree = ScanTree(root_ + "/new", problem);
    ASSERT_TRUE(oldTree.ok() && newTree.ok()) << problem;
    // Must come between scan and build: the scan records the size, and the build's Load compares
    // the file with it.
    testCase.change();
    Bytes patch;
    EXPECT_EQ(Build(*oldTree, *newTree, patch, problem), testCase.expected) << testCase.what;
    EXPECT_EQ(problem, testCase.message) << testCase.what;
    // Copes with all three outcomes, a missing file, a longer one or a directory. Put alone could
    // not write over the directory.
    fs::remove_all(root_ + "/new/Data/b.txt");
    Put("new/Data/b.txt", "new b");
  }
}

// Makes `names` as nested directories below `root` one level at a time (the whole path may be
// longer than one system call takes) and puts `file` into the deepest; removes them again.
class DirectoryChain {
 public:
  // Each name is created relative to the descriptor of the directory above it, so no call sees
  // more than one component.
  DirectoryChain(const std::string& root, std::vector<std::string> names, const std::string& file)
      : names_(std::move(names)) {
    fds_.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
    for (const std::string& name : names_) {
      EXPECT_EQ(::mkdirat(fds_.back(), name.c_str(), 0755), 0) << name.size();
      fds_.push_back(::openat(fds_.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    }
    const int fd = ::openat(fds_.back(), "file.bin", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(::write(fd, file.data(), file.size()), ssize_t(file.size()));
    ::close(fd);
  }
  ~DirectoryChain() {
    ::unlinkat(fds_.back(), "file.bin", 0);
    // Goes from the deepest directory up, because only an empty one can be removed; file.bin is
    // gone already. The test and decrement in one step let the unsigned index reach 0 and stop
    // there.
    for (size_t i = names_.size(); i-- > 0;) {
      ::close(fds_[i + 1]);
      ::unlinkat(fds_[i], names_[i].c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }

 private:
  std::vector<std::string> names_;
  // One longer than names_: fds_[0] is the root and fds_[i + 1] the directory names_[i]. They stay
  // open so the destructor can remove each level through its parent.
  std::vector<int> fds_;
};

TEST_F(ScannedDirectory, PathsLongerThanTheSystemTakesAreReadAndThoseBeyondAPatchRefused) {
  // 16 names of 248 bytes and one of 90: the file's path has 4083 bytes, within what a patch
  // allows, and more than one system call takes with the root before it.
  std::vector<std::string> deep(16, std::string(kMaxComponentBytes, 'd'));
  deep.push_back(std::string(90, 'e'));
  {
    // Lives in an inner scope so that it is removed before the second chain, which starts with the
    // same directory name under the same root.
    const DirectoryChain chain(root_, deep, "deep content");
    std::string problem;
    Result<ScannedTree> tree = ScanTree(root_, problem);
    ASSERT_TRUE(tree.ok()) << problem;
    ASSERT_EQ(tree->snapshot.files.size(), 1u);
    // Each of the 17 nested levels is listed as a directory of its own.
    EXPECT_EQ(tree->snapshot.directories.size(), deep.size());
    const TreeFile& file = tree->snapshot.files[0];
    // The root has 22 bytes, so the sum is 22 + 1 + 4083 = 4106, above a PATH_MAX of 4096. This
    // makes the reader take its way of opening one directory at a time.
    EXPECT_GT(root_.size() + 1 + file.path.size(), size_t(PATH_MAX));
    std::string reason;
    Result<ContentView> content = file.Load(reason);
    ASSERT_TRUE(content.ok()) << reason;
    EXPECT_EQ(std::string(content->bytes.begin(), content->bytes.end()), "deep content");
  }
  // 17 names of 248 bytes: 4232 bytes for the deepest directory alone.
  const std::vector<std::string> deeper(17, std::string(kMaxComponentBytes, 'd'));
  // 17 * 248 bytes of names and 16 slashes make 4232, so the refusal comes from a directory,
  // before file.bin matters.
  const DirectoryChain chain(root_, deeper, "x");
  std::string problem;
  EXPECT_EQ(ScanTree(root_, problem).status(), Status::kBadPath);
  EXPECT_NE(problem.find("the path has 4232 bytes, more than the 4096 a patch allows"),
            std::string::npos)
      << problem.substr(0, 200);
  // Two full neighbouring names must appear in the message, so it has to quote a long run of the
  // path and not just its last name.
  EXPECT_NE(problem.find(std::string(kMaxComponentBytes, 'd') + "/" +
                         std::string(kMaxComponentBytes, 'd')),
            std::string::npos);
}

}  // namespace
}  // namespace tilv2
