// Presumed contents are proved by their hashes, on a thread or in the caller; a file changed,
// missing or of another content is reported, and the files are closed once proved.
#include "engine/apply/content_confirmation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/common/content_digest.h"
#include "engine/testing/memory_file_system.h"
#include "engine/testing/test_patches.h"

namespace tilv2 {
namespace {

using testing::ToBytes;

ContentId IdOf(const Bytes& content, bool shortHash = false) {
  ContentId id{content.size(), ContentHash::Of(content), shortHash};
  if (shortHash) std::fill(id.hash.begin() + kShortHashBytes, id.hash.end(), 0);
  return id;
}

TEST(ContentConfirmation, ProvesOrNamesTheFirstFileThatDiffers) {
  const Bytes a = ToBytes("the old exe"), b = ToBytes("the old map"), c = ToBytes("old data");
  const struct {
    const char* what;
    std::function<void(MemoryFileSystem&)> change;
    const char* unproved;  // empty: proved
  } kCases[] = {
      {"as presumed", [](MemoryFileSystem&) {}, ""},
      {"one byte other, same size",
       [](MemoryFileSystem& fs) { fs.PutFile("b.map", ToBytes("the old mAp")); }, "b.map"},
      {"missing", [](MemoryFileSystem& fs) { fs.RemoveFile("c.dat"); }, "c.dat"},
      {"another size", [](MemoryFileSystem& fs) { fs.PutFile("a.exe", ToBytes("short")); },
       "a.exe"},
  };
  for (const auto& testCase : kCases) {
    for (const bool ownThread : {true, false}) {
      MemoryFileSystem fs;
      fs.PutFile("a.exe", a);
      fs.PutFile("b.map", b);
      fs.PutFile("c.dat", c);
      testCase.change(fs);
      ContentConfirmation confirmation;
      confirmation.Presume("a.exe", IdOf(a));
      confirmation.Presume("b.map", IdOf(b, true));  // known by its short hash
      confirmation.Presume("c.dat", IdOf(c));
      confirmation.Start(fs, ownThread);
      const bool proved = *testCase.unproved == '\0';
      EXPECT_EQ(confirmation.Confirmed(), proved) << testCase.what << " " << ownThread;
      EXPECT_EQ(confirmation.Confirmed(), proved) << "asked again";
      if (!proved) {
        EXPECT_EQ(confirmation.UnprovedPath(), testCase.unproved) << testCase.what;
      }
      // Closed: the commit may rename them now.
      EXPECT_EQ(fs.Rename("a.exe", "a.exe.~tlold"), Status::kOk) << testCase.what;
    }
  }
}

TEST(ContentConfirmation, AWaitHearsTheHashingAndStopsItWhenAsked) {
  // 64 MiB to hash, where the caller asks to stop at the first bytes it hears of: the wait ends
  // there, nothing is proved, and the files are closed. (A thread may hash on, even to the end,
  // before its waiter is scheduled: how much it got through is not asserted.)
  const Bytes big = testing::RandomBytes(64u << 20, 7);
  for (const bool ownThread : {true, false}) {
    MemoryFileSystem fs;
    fs.PutFile("big.pak", big);
    ContentConfirmation confirmation;
    confirmation.Presume("big.pak", IdOf(big));
    confirmation.Start(fs, ownThread);
    uint64_t heard = 0;
    EXPECT_EQ(confirmation.Wait([&heard](uint64_t bytes) {
      heard += bytes;
      return false;
    }),
              Status::kStopped)
        << ownThread;
    EXPECT_GT(heard, 0u) << ownThread;
    if (!ownThread) {
      EXPECT_LT(heard, big.size());
    }
    EXPECT_FALSE(confirmation.Confirmed()) << ownThread;
    EXPECT_EQ(fs.Rename("big.pak", "big.pak.~tlold"), Status::kOk) << ownThread;
  }
}

TEST(ContentConfirmation, HoldsABoundedNumberOfFilesOpenWhateverItPresumes) {
  // More files than a process may have open (1,024 by default on Linux): at no point are more
  // than kConfirmFilesOpenAtOnce of them open, on a thread or not, and the proof still covers
  // every file, up to one far past the first files opened.
  constexpr size_t kFiles = 3000;
  for (const size_t differing : {kFiles, kFiles - 7}) {
    for (const bool ownThread : {true, false}) {
      MemoryFileSystem fs;
      ContentConfirmation confirmation;
      for (size_t i = 0; i < kFiles; ++i) {
        const std::string path = "d/f" + std::to_string(i);
        const Bytes content = ToBytes("content of " + path);
        fs.PutFile(path, i == differing ? ToBytes("CONTENT of " + path) : content);
        confirmation.Presume(path, IdOf(content));
      }
      confirmation.Start(fs, ownThread);
      size_t mostOpen = fs.OpenFiles();
      const Status status = confirmation.Wait([&](uint64_t) {
        mostOpen = std::max(mostOpen, fs.OpenFiles());
        return true;
      });
      EXPECT_LE(mostOpen, kConfirmFilesOpenAtOnce) << ownThread;
      EXPECT_GT(mostOpen, 0u) << ownThread;
      EXPECT_EQ(fs.OpenFiles(), 0u) << ownThread;
      if (differing == kFiles) {
        EXPECT_EQ(status, Status::kOk) << ownThread;
      } else {
        EXPECT_EQ(status, Status::kOldContentMismatch) << ownThread;
        EXPECT_EQ(confirmation.UnprovedPath(), "d/f" + std::to_string(differing)) << ownThread;
      }
    }
  }
}

TEST(ContentConfirmation, NothingPresumedIsProved) {
  ContentConfirmation unstarted;
  EXPECT_TRUE(unstarted.Confirmed());
  MemoryFileSystem fs;
  ContentConfirmation empty;
  empty.Start(fs);
  EXPECT_TRUE(empty.Confirmed());
}

}  // namespace
}  // namespace tilv2
