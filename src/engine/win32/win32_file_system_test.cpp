// The Win32 file layer under Wine: non-ASCII names, paths over 260 characters, read-only
// files (as copied from a CD), the install directory's lock and files that another program
// holds open.
#include "engine/win32/win32_file_system.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "engine/common/relative_path.h"
#include "engine/testing/file_system_checks.h"
#include "engine/testing/win32_temp_tree.h"
#include "engine/win32/text_conversion.h"

namespace tilv2 {
namespace {

using testing::PutFile;
using testing::TempRoot;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::wstring Wide(std::string_view utf8) { return *ToWide(utf8, CP_UTF8); }

TEST(Win32FileSystem, NonAsciiNamesLongPathsReadOnlyFilesAndTheLock) {
  TempRoot root(L"tilv2-fs-");
  Win32FileSystem files(root.path());
  const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  ASSERT_EQ(files.MakeDirectory(japanese), Status::kOk);
  PutFile(files, japanese + "/caf\xc3\xa9.txt", ToBytes("caf\xc3\xa9"));
  EXPECT_EQ(files.Stat(japanese + "/caf\xc3\xa9.txt")->size, 5u);
  EXPECT_EQ(
      GetFileAttributesW((root.path() + L"\\" + Wide(japanese) + L"\\caf\u00e9.txt").c_str()) !=
          INVALID_FILE_ATTRIBUTES,
      true);

  std::string deep;
  for (const std::string& part :
       {std::string(50, 'a'), std::string(50, 'b'), std::string(50, 'c'), std::string(50, 'd'),
        std::string(50, 'e'), std::string(50, 'f')}) {
    deep += (deep.empty() ? "" : "/") + part;
    ASSERT_EQ(files.MakeDirectory(deep), Status::kOk) << deep.size();
  }
  const std::string deepFile = deep + "/file.dat";
  ASSERT_GT(root.path().size() + deepFile.size(), 300u);
  PutFile(files, deepFile, ToBytes("deep"));
  Result<std::unique_ptr<ReadFile>> in = files.OpenRead(deepFile);
  ASSERT_TRUE(in.ok());
  Bytes four(4);
  ASSERT_EQ((*in)->ReadAt(0, four), Status::kOk);
  EXPECT_EQ(four, ToBytes("deep"));
  in->reset();

  // A read-only target (as copied from a CD) is replaced and removed all the same.
  PutFile(files, "ro.dat", ToBytes("old"));
  PutFile(files, "ro.dat.new", ToBytes("new"));
  SetFileAttributesW((root.path() + L"\\ro.dat").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(files.Rename("ro.dat.new", "ro.dat"), Status::kOk);
  SetFileAttributesW((root.path() + L"\\ro.dat").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(files.RemoveFile("ro.dat"), Status::kOk);

  EXPECT_EQ(files.Stat("missing")->kind, EntryKind::kNone);
  EXPECT_EQ(files.Stat("missing/below")->kind, EntryKind::kNone);
  EXPECT_EQ(files.Stat("")->kind, EntryKind::kDirectory);
  EXPECT_EQ(files.RemoveEmptyDirectory(japanese), Status::kAlreadyExists);
  EXPECT_GT(*files.FreeSpace(), 0u);
  EXPECT_GE(*files.AllocationUnit(), 512u);  // sectors per cluster times bytes per sector
  {
    Result<std::unique_ptr<DirectoryLock>> lock = files.LockExclusive();
    ASSERT_TRUE(lock.ok());
    Win32FileSystem other(root.path());
    EXPECT_EQ(other.LockExclusive().status(), Status::kLocked);
  }
  EXPECT_EQ(files.Stat(std::string(kLockName))->kind, EntryKind::kNone);  // gone when released
  EXPECT_TRUE(files.LockExclusive().ok());
}

TEST(Win32FileSystem, WritesInPiecesReachTheFileWholeAndInOrder) {
  TempRoot root(L"tilv2-fs-");
  Win32FileSystem files(root.path());
  testing::ExpectWritesInPiecesReachTheFileWholeAndInOrder(files);
}

TEST(Win32FileSystem, AMappedFileShowsItsBytes) {
  TempRoot root(L"tilv2-fs-");
  Win32FileSystem files(root.path());
  testing::ExpectAMappedFileShowsItsBytes(files);
}

// A file flushed behind its writes is opened a second time for its flushing thread; nobody
// else may read it while it is written.
TEST(Win32FileSystem, AFileFlushedBehindItsWritesIsStillNotReadableUntilClosed) {
  TempRoot root(L"tilv2-fs-");
  Win32FileSystem files(root.path());
  Result<std::unique_ptr<WriteFile>> out = files.Create("big.dat");
  ASSERT_TRUE(out.ok());
  (*out)->FlushBehind();
  const Bytes block(1u << 20, 0x5a);
  for (int i = 0; i < 4; ++i) ASSERT_EQ((*out)->Write(block), Status::kOk);
  EXPECT_EQ(files.OpenRead("big.dat").status(), Status::kLocked);
  ASSERT_EQ((*out)->Flush(), Status::kOk);
  ASSERT_EQ((*out)->Close(), Status::kOk);
  EXPECT_EQ(files.Stat("big.dat")->size, 4u << 20);
  EXPECT_TRUE(files.OpenRead("big.dat").ok());
}

// A file that another program holds open (a game, a virus scanner) cannot be renamed, replaced
// or removed while it shares no deleting: each of those is kLocked and leaves the file as it
// was. Held with no sharing at all it cannot be read either.
TEST(Win32FileSystem, FilesHeldOpenElsewhereAreLockedAndLeftAlone) {
  TempRoot root(L"tilv2-held-");
  Win32FileSystem files(root.path());
  PutFile(files, "held.dat", ToBytes("old"));
  PutFile(files, "held.dat.new", ToBytes("new"));
  const std::wstring held = root.path() + L"\\held.dat";
  for (const DWORD share :
       {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(files.Rename("held.dat", "held.dat.~tlold"), Status::kLocked) << share;
    EXPECT_EQ(files.Rename("held.dat.new", "held.dat"), Status::kLocked) << share;
    EXPECT_EQ(files.RemoveFile("held.dat"), Status::kLocked) << share;
    EXPECT_EQ(files.Create("held.dat").status(), Status::kLocked) << share;
    EXPECT_EQ(files.OpenRead("held.dat").status(), share == 0 ? Status::kLocked : Status::kOk)
        << share;
    CloseHandle(holder);
    Result<std::unique_ptr<ReadFile>> in = files.OpenRead("held.dat");
    ASSERT_TRUE(in.ok());
    Bytes content(3);
    ASSERT_EQ((*in)->ReadAt(0, content), Status::kOk);
    EXPECT_EQ(content, ToBytes("old")) << share;
    EXPECT_EQ((*in)->Size(), 3u) << share;
    EXPECT_EQ(files.Stat("held.dat.~tlold")->kind, EntryKind::kNone) << share;
    EXPECT_EQ(files.Stat("held.dat.new")->size, 3u) << share;
  }
}

}  // namespace
}  // namespace tilv2
