// The POSIX layer under the engine: a real directory patched end to end, non-ASCII names,
// the exclusive lock, and the engine's file operations' edge cases.
#include "engine/posix/posix_file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/apply/patch_apply.h"
#include "engine/common/relative_path.h"
#include "engine/testing/file_system_checks.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for the length of a test. Locals are destroyed in reverse order, so
// declaring it before the file system, locks and open files means those are gone before the tree
// is deleted.
class TempDirectory {
 public:
  TempDirectory() {
    // A writable array, because mkdtemp replaces the X characters in place; a pointer to a literal
    // would not do.
    char pattern[] = "/tmp/tilv2-posix-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // remove_all deletes a symbolic link itself and does not descend into its target, so the links
  // to /etc and /tmp made below leave those directories alone.
  ~TempDirectory() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteTree(const std::string& root, const testing::TestTree& tree) {
  // Directories come first because ofstream does not create missing parents.
  for (const std::string& directory : tree.directories)
    fs::create_directories(root + "/" + directory);
  for (const auto& [path, content] : tree.files) {
    std::ofstream out(root + "/" + path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  }
}

// Every file and directory below root, with file contents.
std::map<std::string, std::string> ReadTree(const std::string& root) {
  // Keyed by path below the root, so two trees under different roots compare equal, whatever order
  // the iterator visits them in.
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string path = fs::relative(item.path(), root).string();
    // is_directory looks through a link, while the iterator does not descend into one: a linked
    // directory shows as "d" without its contents, and a linked file shows the contents of its
    // target. Tests that care about the link itself must check is_symlink as well.
    if (item.is_directory()) {
      tree[path] = "d";
    } else {
      std::ifstream in(item.path(), std::ios::binary);
      // The prefix keeps a file apart from a directory: a file containing just "d" becomes "f d".
      tree[path] = "f " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

// Takes the tree by value and returns the extended copy. Both versions get the same path with
// different contents, so the patch has to change a file whose directory and name are both
// non-ASCII.
testing::TestTree WithNonAsciiNames(testing::TestTree tree, bool next) {
  tree.directories.push_back("TLData/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");
  tree.files["TLData/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/caf\xc3\xa9.txt"] =
      testing::ToBytes(next ? "nouveau caf\xc3\xa9" : "caf\xc3\xa9");
  return tree;
}

TEST(PosixFileSystem, PatchesARealDirectoryEndToEnd) {
  testing::TestTree old, next;
  testing::MakeDemoTrees(old, next);
  old = WithNonAsciiNames(old, false);
  next = WithNonAsciiNames(next, true);
  TempDirectory install, expected;
  WriteTree(install.path(), old);
  WriteTree(expected.path(), next);
  const Bytes patch = testing::BuildTestPatch(old, next);

  PosixFileSystem files(install.path());
  MemoryReadFile data(patch);
  SilentObserver observer;
  ApplyReport report;
  ASSERT_EQ(ApplyPatchData(data, files, observer, report), Status::kOk);
  EXPECT_EQ(ReadTree(install.path()), ReadTree(expected.path()));  // no lock file left either
  // A second run over the finished tree must succeed too, recognising the new files instead of
  // failing because the old contents are gone.
  ASSERT_EQ(ApplyPatchData(data, files, observer, report), Status::kOk);
  // next was extended above, so the file with the non-ASCII name is part of this count.
  EXPECT_EQ(report.alreadyNew, next.files.size() - 2);  // all but the two unchanged files
}

// Both file systems live in one process, so the lock has to hold between objects and not just
// between processes; an fcntl record lock, which belongs to the process, would let the second one
// in.
TEST(PosixFileSystem, LockIsExclusiveAndReleased) {
  TempDirectory root;
  PosixFileSystem first(root.path()), second(root.path());
  {
    Result<std::unique_ptr<DirectoryLock>> lock = first.LockExclusive();
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(second.LockExclusive().status(), Status::kLocked);
  }
  // Checked before the second lock is taken, since releasing the first is what must have removed
  // the file.
  EXPECT_FALSE(fs::exists(root.path() + "/" + std::string(kLockName)));
  EXPECT_TRUE(second.LockExclusive().ok());
}

// The steps build on each other: the five bytes written as d/f move to g, e/g, e/h and back to g,
// and each directory can be removed once its file has moved out.
TEST(PosixFileSystem, FileOperations) {
  TempDirectory root;
  PosixFileSystem files(root.path());
  // A missing entry is a successful Stat of kind kNone, also when its parent is missing, whereas
  // opening it fails with kNotFound.
  EXPECT_EQ(files.Stat("missing")->kind, EntryKind::kNone);
  EXPECT_EQ(files.Stat("missing/below")->kind, EntryKind::kNone);
  EXPECT_EQ(files.OpenRead("missing").status(), Status::kNotFound);
  ASSERT_EQ(files.MakeDirectory("d"), Status::kOk);
  EXPECT_EQ(files.MakeDirectory("d"), Status::kAlreadyExists);
  {
    Result<std::unique_ptr<WriteFile>> out = files.Create("d/f");
    ASSERT_TRUE(out.ok());
    const Bytes bytes = testing::ToBytes("hello");
    EXPECT_EQ((*out)->Write(bytes), Status::kOk);
    EXPECT_EQ((*out)->Flush(), Status::kOk);
    EXPECT_EQ((*out)->Close(), Status::kOk);
    // A closed file refuses further writes with an error.
    EXPECT_EQ((*out)->Write(bytes), Status::kIoError);
  }
  Result<std::unique_ptr<ReadFile>> in = files.OpenRead("d/f");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ((*in)->Size(), 5u);
  Bytes two(2);
  // Offset 3 plus 2 bytes ends exactly at size 5. From offset 4 the read would end at 6, and it
  // fails as a whole instead of returning the one byte left.
  EXPECT_EQ((*in)->ReadAt(3, two), Status::kOk);
  EXPECT_EQ(std::string(two.begin(), two.end()), "lo");
  EXPECT_EQ((*in)->ReadAt(4, two), Status::kIoError);
  EXPECT_EQ(files.RemoveEmptyDirectory("d"), Status::kAlreadyExists);  // not empty
  ASSERT_EQ(files.Rename("d/f", "g"), Status::kOk);
  EXPECT_EQ(files.Stat("g")->size, 5u);
  EXPECT_EQ(files.RemoveEmptyDirectory("d"), Status::kOk);
  // Renames written through later, together: across directories and in the root.
  ASSERT_EQ(files.MakeDirectory("e"), Status::kOk);
  // This rename involves two directories, the root and e; the next one stays within e.
  ASSERT_EQ(files.RenameUnsynced("g", "e/g"), Status::kOk);
  ASSERT_EQ(files.RenameUnsynced("e/g", "e/h"), Status::kOk);
  EXPECT_EQ(files.SyncRenames(), Status::kOk);
  EXPECT_EQ(files.SyncRenames(), Status::kOk);  // nothing left to write through
  EXPECT_EQ(files.Stat("e/h")->size, 5u);
  EXPECT_EQ(files.RenameUnsynced("missing", "x"), Status::kNotFound);
  // A directory gone before its renames are written through: they cannot be.
  ASSERT_EQ(files.RenameUnsynced("e/h", "g"), Status::kOk);
  // Moving h out has left e empty, so it can be removed while its rename is still pending.
  ASSERT_EQ(files.RemoveEmptyDirectory("e"), Status::kOk);
  EXPECT_EQ(files.SyncRenames(), Status::kNotDurable);
  // The failure is reported once: the directory that could not be synced is dropped, not retried,
  // so a caller has to act on the first kNotDurable.
  EXPECT_EQ(files.SyncRenames(), Status::kOk);
  EXPECT_EQ(files.RemoveFile("g"), Status::kOk);
  EXPECT_GT(*files.FreeSpace(), 0u);
  // The target is an existing directory, so a Stat that followed the link would answer kDirectory.
  fs::create_symlink("/etc", root.path() + "/link");
  EXPECT_EQ(files.Stat("link")->kind, EntryKind::kOther);  // never followed
}

// No call follows a link anywhere on its path; the root itself may be reached through one.
TEST(PosixFileSystem, NoCallPassesThroughALink) {
  TempDirectory root, outside;
  fs::create_directories(outside.path() + "/sub");
  std::ofstream(outside.path() + "/sub/f") << "outside";
  fs::create_directory_symlink(outside.path(), root.path() + "/link");
  PosixFileSystem files(root.path());
  const Bytes bytes = testing::ToBytes("x");
  // Beyond the link, link/f does not exist, link/sub/f does, and link/sub/new is missing from an
  // existing directory. The answer is the same for all three, so kBadPath takes precedence over
  // kNotFound and kAlreadyExists.
  for (const std::string path : {"link/f", "link/sub/f", "link/sub/new"}) {
    EXPECT_EQ(files.Stat(path)->kind, EntryKind::kOther) << path;
    EXPECT_EQ(files.OpenRead(path).status(), Status::kBadPath) << path;
    EXPECT_EQ(files.Create(path).status(), Status::kBadPath) << path;
    EXPECT_EQ(files.RemoveFile(path), Status::kBadPath) << path;
    EXPECT_EQ(files.Rename(path, "moved"), Status::kBadPath) << path;
    EXPECT_EQ(files.RenameUnsynced(path, "moved"), Status::kBadPath) << path;
    EXPECT_EQ(files.MakeDirectory(path), Status::kBadPath) << path;
    EXPECT_EQ(files.RemoveEmptyDirectory(path), Status::kBadPath) << path;
  }
  // Here the path ends at the link instead of passing through it. The exact status is left open;
  // what counts is that the call fails and the link stays.
  EXPECT_NE(files.RemoveEmptyDirectory("link"), Status::kOk);
  EXPECT_TRUE(fs::is_symlink(root.path() + "/link"));
  EXPECT_EQ(ReadTree(outside.path()),
            (std::map<std::string, std::string>{{"sub", "d"}, {"sub/f", "f outside"}}));

  PosixFileSystem throughLink(root.path() + "/link");
  // An empty path names the root itself, which is resolved through its link.
  EXPECT_EQ(throughLink.Stat("")->kind, EntryKind::kDirectory);
  EXPECT_EQ(throughLink.Stat("sub/f")->kind, EntryKind::kFile);
}

// The rule for links: a path of the patch that passes through a link at any depth, or ends at
// one, refuses the whole run before any change, naming the link; nothing inside or outside the
// installation is touched. (A player who moved a data folder elsewhere and linked it back
// gets a clear refusal instead of a tree half changed through the link.)
TEST(PosixFileSystem, LinksAtAnyDepthRefuseTheRunBeforeAnyChange) {
  testing::TestTree old, next;
  old.directories = next.directories = {"Data", "Data/Sub", "Data/Sub/Deep"};
  // The patch has to change, delete and add files below Data/Sub/Deep. top.txt lies outside all
  // the links tried, so it would show a run that began changing files before it met the link.
  old.files = {{"top.txt", testing::ToBytes("top 1")},
               {"Data/Sub/Deep/f.txt", testing::TextBytes(4000, 1)},
               {"Data/Sub/Deep/gone.txt", testing::ToBytes("deleted")}};
  // Edited derives the new contents from old.files, which must therefore be filled first.
  next.files = {{"top.txt", testing::ToBytes("top 2")},
                {"Data/Sub/Deep/f.txt", testing::Edited(old.files["Data/Sub/Deep/f.txt"], 2)},
                {"Data/Sub/Deep/added.txt", testing::ToBytes("added")}};
  const Bytes patch = testing::BuildTestPatch(old, next);
  // Three directories at growing depth, then a file the patch changes and one it deletes.
  for (const std::string linked :
       {"Data", "Data/Sub", "Data/Sub/Deep", "Data/Sub/Deep/f.txt", "Data/Sub/Deep/gone.txt"}) {
    TempDirectory install, outside;
    WriteTree(install.path(), old);
    const std::string moved = outside.path() + "/moved";
    // Moves the real entry out and links it back from its old place. A rename works only within
    // one file system, which holds here as both directories are made under /tmp.
    fs::rename(install.path() + "/" + linked, moved);
    if (fs::is_directory(moved)) {
      fs::create_directory_symlink(moved, install.path() + "/" + linked);
    } else {
      fs::create_symlink(moved, install.path() + "/" + linked);
    }
    // Taken after the link is in place. ReadTree does not descend through a linked directory, so
    // the contents behind it are covered by the outside snapshot.
    const auto installBefore = ReadTree(install.path()), outsideBefore = ReadTree(outside.path());

    PosixFileSystem files(install.path());
    MemoryReadFile data(patch);
    testing::RecordingObserver observer;
    ApplyReport report;
    EXPECT_EQ(ApplyPatchData(data, files, observer, report), Status::kBadPath) << linked;
    // The report names the link and not the file behind it: with Data/Sub linked it says Data/Sub,
    // although the patch names Data/Sub/Deep/f.txt.
    EXPECT_EQ(report.failedPath, linked);
    // The refusal comes before the observer is asked to confirm.
    EXPECT_EQ(std::count(observer.calls.begin(), observer.calls.end(), "confirm"), 0) << linked;
    EXPECT_EQ(ReadTree(install.path()), installBefore) << linked;
    EXPECT_EQ(ReadTree(outside.path()), outsideBefore) << linked;
    // ReadTree reads the same for a link and for a copy of its target file, so a replaced link
    // would go unnoticed without this check.
    EXPECT_TRUE(fs::is_symlink(install.path() + "/" + linked)) << linked;
  }
}

// The check itself is a shared testing helper that takes the file system to test; this test and
// the next only supply one over an empty directory.
TEST(PosixFileSystem, WritesInPiecesReachTheFileWholeAndInOrder) {
  TempDirectory root;
  PosixFileSystem files(root.path());
  testing::ExpectWritesInPiecesReachTheFileWholeAndInOrder(files);
}

TEST(PosixFileSystem, AMappedFileShowsItsBytes) {
  TempDirectory root;
  PosixFileSystem files(root.path());
  testing::ExpectAMappedFileShowsItsBytes(files);
}

}  // namespace
}  // namespace tilv2

namespace tilv2 {
namespace {

// Each failed call leaves the path, the errno and the system's text in the failure log; the
// first of each status is the one a run names.
TEST(PosixFileSystem, FailuresRecordThePathAndTheSystemsReason) {
  TempDirectory temp;
  fs::create_directories(temp.path() + "/dir/full");
  std::ofstream(temp.path() + "/dir/full/file") << "x";
  fs::create_symlink("/tmp", temp.path() + "/link");
  PosixFileSystem files(temp.path());
  // The calls capture files by reference and run in the loop below, not while the table is built.
  const struct {
    std::function<Status()> call;
    Status status;
    IoFailure failure;
  } kCases[] = {
      {[&] { return files.OpenRead("missing/file").status(); },
       Status::kNotFound,
       {Status::kNotFound, "open", "missing/file", {}, ENOENT, "No such file or directory"}},
      {[&] { return files.OpenRead("link").status(); },
       Status::kIoError,
       {Status::kIoError,
        "open",
        "link",
        {},
        ELOOP,
        "a symbolic link is in the way, and links are not followed"}},
      {[&] { return files.Create("link/x").status(); },
       Status::kBadPath,
       {Status::kBadPath,
        "create",
        "link/x",
        {},
        ENOTDIR,
        "a symbolic link is in the way, and links are not followed"}},
      {[&] { return files.Rename("nothing", "dir/new"); },
       Status::kNotFound,
       {Status::kNotFound, "rename", "nothing", "dir/new", ENOENT, "No such file or directory"}},
      {[&] { return files.RemoveEmptyDirectory("dir/full"); },
       Status::kAlreadyExists,
       {Status::kAlreadyExists,
        "remove directory",
        "dir/full",
        {},
        ENOTEMPTY,
        "Directory not empty"}},
      {[&] { return files.ListDirectory("dir/none").status(); },
       Status::kNotFound,
       {Status::kNotFound, "list", "dir/none", {}, ENOENT, "No such file or directory"}},
  };
  for (const auto& testCase : kCases) {
    // The log names the first failure of each status, and three cases share kNotFound. Without
    // clearing, the rename case would get back the earlier "open" of missing/file.
    files.Failures().Clear();
    EXPECT_EQ(testCase.call(), testCase.status) << testCase.failure.path;
    const std::optional<IoFailure> recorded = files.Failures().CauseOf(testCase.status);
    ASSERT_TRUE(recorded.has_value()) << testCase.failure.path;
    EXPECT_EQ(recorded->operation, testCase.failure.operation);
    EXPECT_EQ(recorded->path, testCase.failure.path);
    EXPECT_EQ(recorded->target, testCase.failure.target);
    EXPECT_EQ(recorded->reason, testCase.failure.reason);
    // A link met mid-path is ENOTDIR or ELOOP, as the kernel tells it.
    if (testCase.failure.code != ENOTDIR) {
      EXPECT_EQ(recorded->code, testCase.failure.code);
    }
  }
  Result<std::vector<std::string>> names = files.ListDirectory("dir");
  ASSERT_TRUE(names.ok());
  // Names are relative to the listed directory and go one level deep: "full", not "dir/full", and
  // nothing of the file inside it.
  EXPECT_EQ(*names, std::vector<std::string>{"full"});
  // A record built by hand, so this checks the wording alone, including the "to b" that a target
  // adds.
  EXPECT_EQ(DescribeIoFailure({Status::kIoError, "rename", "a", "b", 13, "Permission denied"}),
            "rename a to b: Permission denied (errno 13)");
}

}  // namespace
}  // namespace tilv2
