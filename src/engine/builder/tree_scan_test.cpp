// The tree scan on a real directory: sorted paths, mapped contents, refused special files.
#include "tree_scan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tilv2 {
namespace {

namespace fs = std::filesystem;

// Each test gets its own new directory, removed with all its contents afterwards.
class ScannedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/tilv2-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before a scan maps the file.
    std::ofstream(root_ + "/" + path, std::ios::binary) << content;
  }
  std::string root_;
};

TEST_F(ScannedDirectory, ListsEveryDirectoryAndFileSortedWithTheirBytes) {
  Put("b/z.txt", "zz");
  // An empty file takes the path in MappedFile::Open that maps nothing; files are also created out
  // of order, so the sorted result comes from the scan.
  Put("b/a.txt", "");
  Put("a.txt", "hello");
  fs::create_directories(root_ + "/b/empty");
  std::string problem;
  Result<ScannedTree> tree = ScanTree(root_, problem);
  ASSERT_TRUE(tree.ok()) << problem;
  EXPECT_EQ(tree->snapshot.directories, (std::vector<std::string>{"b", "b/empty"}));
  std::vector<std::pair<std::string, std::string>> files;
  for (const TreeFile& file : tree->snapshot.files) {
    std::string reason;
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
  // Records each question the scan puts to the filter, in order, to show which entries it reached.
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
  // "Saves" comes first because 'S' (0x53) sorts before 'g' (0x67) by byte. Nothing below it is
  // asked about, which shows that the scan did not enter the directory.
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, bool>>{
                {"Saves", true}, {"game.log", false}, {"keep.txt", false}, {"link.txt", false}}));
}

}  // namespace
}  // namespace tilv2
