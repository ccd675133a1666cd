// The walk over listings given by a fake platform: the order, the skip, the limits and each
// refusal, for both platforms' kinds of entry.
#include "engine/scan/tree_walk.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/common/relative_path.h"

namespace tilv2 {
namespace {

// The default size of 1 is why plain files appear as "f 1" in the expected paths.
ListedEntry File(std::string name, uint64_t size = 1) {
  return {.name = std::move(name), .size = size};
}
ListedEntry Directory(std::string name) { return {.name = std::move(name), .directory = true}; }

// A tree as listings: a directory's entries in the order the platform gives them, or the
// reason it cannot be listed.
struct FakeTree {
  using Listings = std::map<std::string, std::vector<ListedEntry>>;
  FakeTree(Listings given, std::map<std::string, std::string> failing = {})
      : listings(std::move(given)), unreadable(std::move(failing)) {}
  Listings listings;
  std::map<std::string, std::string> unreadable;

  // An unreadable directory is looked up first, so it needs no listing of its own. It still leaves
  // one entry behind, as a platform may when it fails halfway, and the walk must return the
  // failure without using that entry.
  Status List(const std::string& relative, std::vector<ListedEntry>& entries,
              std::string& reason) const {
    if (auto failed = unreadable.find(relative); failed != unreadable.end()) {
      entries.push_back(File("listed before the failure"));
      reason = failed->second;
      return Status::kLocked;
    }
    // at() throws for a directory that has no listing, so a walk that enters one it should have
    // skipped or refused fails the test.
    entries = listings.at(relative);
    return Status::kOk;
  }
};

// Directories come first and then files, each group in the order the walk recorded it, so
// comparing the lists checks the order as well as the contents.
std::vector<std::string> Paths(const ScannedTree& tree) {
  std::vector<std::string> paths = tree.snapshot.directories;
  for (const TreeFile& file : tree.snapshot.files)
    paths.push_back(file.path + " " + std::to_string(file.size));
  return paths;
}

TEST(WalkTree, ListingsWalkedInNameOrderOrRefused) {
  // The root sorts to "A.txt", "a", "b.txt", and "a" to "x", "y", "z". As "a" is walked in full
  // before "b.txt", the files come out as A.txt, a/x, a/z, b.txt.
  const FakeTree unsorted{{{"", {File("b.txt", 2), Directory("a"), File("A.txt", 3)}},
                           {"a", {File("z"), Directory("y"), File("x")}},
                           {"a/y", {}}}};
  const std::string longName(kMaxComponentBytes, 'n');
  FakeTree tooLong{{{"", {Directory("d")}}}};
  std::string deep = "d";
  // Goes down one full-length name at a time while the next path still fits. With names of 10
  // bytes and a limit of 30, `deep` would grow through 1, 12 and 23 and stop there, since 34 is
  // too long. So `deep` itself is allowed and one more name below it is not.
  for (; deep.size() + 1 + longName.size() <= kMaxRelativePathBytes; deep += "/" + longName) {
    tooLong.listings[deep] = {Directory(longName)};
  }
  // The last level: a link whose path is too long is told as too long.
  tooLong.listings[deep] = {{.name = longName, .link = true}};
  // Both flags are set, as the Windows scan reports a junction, so the cases can tell which of the
  // two the walk looks at first.
  const ListedEntry linkedDirectory{.name = "junction", .directory = true, .link = true};

  const struct {
    const char* name;
    FakeTree tree;
    ScanSkip skip;
    Status expected;
    std::vector<std::string> paths;  // directories, then files with their sizes
    std::string problem;
  } kCases[] = {
      {"sorted by bytes, depth first",
       unsorted,
       {},
       Status::kOk,
       {"a", "a/y", "A.txt 3", "a/x 1", "a/z 1", "b.txt 2"},
       ""},
      {"a skipped directory with all below it",
       unsorted,
       [](std::string_view path, bool directory) { return directory && path == "a"; },
       Status::kOk,
       {"A.txt 3", "b.txt 2"},
       ""},
      {"a link to a directory refused, not entered",
       FakeTree{{{"", {File("f"), linkedDirectory}}}},
       {},
       Status::kUnsupported,
       {},
       "junction (a link, not a regular file or directory)"},
      {"a link skipped as the directory it names",
       FakeTree{{{"", {File("f"), linkedDirectory}}}},
       [](std::string_view, bool directory) { return directory; },
       Status::kOk,
       {"f 1"},
       ""},
      {"a special file refused",
       FakeTree{{{"", {Directory("d")}}, {"d", {{.name = "fifo", .special = true}}}}},
       {},
       Status::kUnsupported,
       {},
       "d/fifo (not a regular file or directory)"},
      {"an unreadable directory named with the root and the reason",
       FakeTree{{{"", {Directory("a")}}, {"a", {Directory("b")}}}, {{"a/b", "open: no (7)"}}},
       {},
       Status::kLocked,
       {},
       "cannot read /given/root/a/b: open: no (7)"},
      {"an unreadable root",
       FakeTree{{}, {{"", "open: no (7)"}}},
       {},
       Status::kLocked,
       {},
       "cannot read /given/root: open: no (7)"},
      {"a path beyond a patch's limit",
       tooLong,
       {},
       Status::kBadPath,
       {},
       "path not allowed in a patch: " + deep + "/" + longName + " (the path has"},
  };
  // Each case goes through the same call; the trace puts its name into a failure message.
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    std::string problem;
    const auto list = [&test](const std::string& relative, std::vector<ListedEntry>& entries,
                              std::string& reason) {
      return test.tree.List(relative, entries, reason);
    };
    // A null reader is enough, because the walk only passes it on to the files and loads nothing.
    Result<ScannedTree> tree = WalkTree("/given/root", list, nullptr, problem, test.skip);
    // A wrong status ends the whole test, so the cases after it do not run; the comparisons below
    // let the loop go on.
    ASSERT_EQ(tree.status(), test.expected);
    if (tree.ok()) {
      EXPECT_EQ(Paths(*tree), test.paths);
    } else {
      // Only the start is compared, so a case may leave out the end of a message, as the one for
      // the path limit does after "(the path has".
      EXPECT_EQ(problem.substr(0, test.problem.size()), test.problem);
    }
  }
}

}  // namespace
}  // namespace tilv2
