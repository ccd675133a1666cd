// The checks before any work, on real directories with links: every way a written file can
// reach an input (the same file, inside a tree through "..", a symbolic link, a hard link,
// the partial names beside the output) and the outputs that are fine.
#include "output_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tilv2::cli {
namespace {

namespace fs = std::filesystem;

class OutputGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tilv2-guard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    Put("old/sub/a.dat");
    Put("new/TLBin/engine.dll");
    Put("out/existing.tlp");
    Put("updater.exe");
    fs::create_directory_symlink(root_ + "/new", root_ + "/new-link");
    fs::create_symlink(root_ + "/new/TLBin/engine.dll", root_ + "/out/into-new.tlp");
    fs::create_hard_link(root_ + "/new/TLBin/engine.dll", root_ + "/out/hard.tlp");
    fs::create_hard_link(root_ + "/updater.exe", root_ + "/out/updater-hard.exe");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(const std::string& path) {
    fs::create_directories(fs::path(At(path)).parent_path());
    std::ofstream(At(path)) << path;
  }
  std::string At(const std::string& path) const { return root_ + "/" + path; }
  std::vector<GuardedInput> Inputs() const {
    return {{At("old"), "the old tree", true},
            {At("new"), "the new tree", true},
            {At("updater.exe"), "the updater", false}};
  }
  std::string root_;
};

TEST_F(OutputGuardTest, AWrittenFileThatReachesAnInputIsRefused) {
  const struct {
    std::string output;
    std::string partial;  // empty: OUTPUT.partial
    const char* reason;   // empty: accepted
  } kCases[] = {
      {"new/TLBin/engine.dll", "", "lies inside the new tree"},
      {"new/update.tlp", "", "lies inside the new tree"},
      {"old/sub/../x.patch", "", "lies inside the old tree"},
      {"out/../new/TLBin/x.tlp", "", "lies inside the new tree"},
      {"new-link/x.tlp", "", "lies inside the new tree"},
      {"out/into-new.tlp", "", "lies inside the new tree"},  // a link that leads into it
      {"new", "", "is the new tree"},
      {"new/", "", "is the new tree"},
      {"updater.exe", "", "is the updater"},
      {"out/../updater.exe", "", "is the updater"},
      {"out/updater-hard.exe", "", "is the updater"},  // another name of the same file
      {"out/p.exe", "out/updater-hard.exe", "is the updater"},
      {"out/p.tlp", "new/p.tlp.partial", "lies inside the new tree"},
      {"out/fresh.tlp", "", ""},
      {"out/existing.tlp", "", ""},  // exists, but is no input: CheckOutputIsFree decides
      {"fresh.tlp", "", ""},         // beside the trees, not inside them
  };
  for (const auto& c : kCases) {
    const std::string output = At(c.output);
    const std::vector<WrittenFile> written = {
        {output, "the output"},
        {c.partial.empty() ? output + ".partial" : At(c.partial), "the partial output"}};
    const std::string refused = CheckWrittenFiles(written, Inputs());
    if (*c.reason == '\0') {
      EXPECT_EQ(refused, "") << c.output;
    } else {
      EXPECT_NE(refused.find(c.reason), std::string::npos) << c.output << ": " << refused;
      // One line that names what is written.
      EXPECT_EQ(refused.find('\n'), std::string::npos) << refused;
      EXPECT_NE(refused.find(c.partial.empty() ? output : At(c.partial)), std::string::npos)
          << refused;
    }
  }
}

TEST_F(OutputGuardTest, AnExistingOutputIsKeptUnlessForced) {
  fs::create_symlink(At("nowhere"), At("out/dangling.tlp"));
  const struct {
    const char* output;
    bool force;
    const char* reason;
  } kCases[] = {
      {"out", false, "is a directory"},
      {"out", true, "is a directory"},
      {"new-link", true, "is a directory"},
      {"out/existing.tlp", false, "exists already; give --force to replace it"},
      {"out/existing.tlp", true, ""},
      {"out/dangling.tlp", false, "exists already"},
      {"out/fresh.tlp", false, ""},
  };
  for (const auto& c : kCases) {
    const std::string refused = CheckOutputIsFree(At(c.output), c.force);
    if (*c.reason == '\0') {
      EXPECT_EQ(refused, "") << c.output;
    } else {
      EXPECT_NE(refused.find(c.reason), std::string::npos) << c.output << ": " << refused;
    }
  }
}

TEST_F(OutputGuardTest, TheSameTreeTwiceOrOneInsideAnother) {
  const struct {
    std::string first, second;
    const char* reason;
  } kCases[] = {
      {"new", "new", "is the same directory as"},
      {"new", "new/", "is the same directory as"},
      {"new", "out/../new", "is the same directory as"},
      {"new", "new-link", "is the same directory as"},
      {"new", "new/TLBin", "lies inside"},
      {"new/TLBin", "new-link", "lies inside"},
      {"old", "new", ""},
  };
  for (const auto& c : kCases) {
    const std::vector<GuardedInput> trees = {{At(c.first), "the old tree", true},
                                             {At(c.second), "the new tree", true}};
    const std::string refused = CheckDistinctTrees(trees);
    if (*c.reason == '\0') {
      EXPECT_EQ(refused, "") << c.second;
    } else {
      EXPECT_NE(refused.find(c.reason), std::string::npos) << c.second << ": " << refused;
    }
  }
}

TEST_F(OutputGuardTest, AnOutputThatIsAHardLinkIntoAScannedTree) {
  const GuardedInput tree{At("new"), "the new tree", true};
  const std::vector<std::string> files = {"TLBin/engine.dll"};
  const std::vector<WrittenFile> linked = {{At("out/hard.tlp"), "the output"}};
  EXPECT_NE(CheckNotLinkedInto(linked, tree, files).find("a hard link) of TLBin/engine.dll"),
            std::string::npos);
  const std::vector<WrittenFile> other = {{At("out/existing.tlp"), "the output"},
                                          {At("out/updater-hard.exe"), "the output"}};
  EXPECT_EQ(CheckNotLinkedInto(other, tree, files), "");
}

TEST_F(OutputGuardTest, APatchIsNotAFileItWritesOrDeletes) {
  Put("install/TLBin/engine.dll");
  Put("install/update.tlp");
  Put("install/kept.tlp");
  fs::create_hard_link(At("install/TLBin/engine.dll"), At("engine-patch.tlp"));
  Manifest manifest;
  for (const auto& [op, path] : {std::pair(Operation::kFile, "TLBin/engine.dll"),
                                 std::pair(Operation::kDeleteFile, "update.tlp"),
                                 std::pair(Operation::kCreateDirectory, "TLData")}) {
    ManifestEntry entry;
    entry.op = op;
    entry.path = path;
    manifest.entries.push_back(entry);
  }
  const struct {
    std::string patch;
    const char* reason;
  } kCases[] = {
      {"install/update.tlp", "a file the patch deletes"},
      {"install/TLBin/../update.tlp", "a file the patch deletes"},
      {"engine-patch.tlp", "a file the patch writes"},  // a hard link of an entry
      {"install/kept.tlp", ""},                         // inside, but the patch leaves it alone
      {"updater.exe", ""},
  };
  for (const auto& c : kCases) {
    const std::string refused = CheckPatchIsNotChanged(At(c.patch), At("install"), manifest);
    if (*c.reason == '\0') {
      EXPECT_EQ(refused, "") << c.patch;
    } else {
      EXPECT_NE(refused.find(c.reason), std::string::npos) << c.patch << ": " << refused;
    }
  }
}

}  // namespace
}  // namespace tilv2::cli
