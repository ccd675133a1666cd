// The copy through a temporary: progress per chunk, what is left on disk after each way out, the
// path limit, and 64-bit sizes.
#include "disc/file_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disc/disc_test_support.h"
#include "disc/stream_size.h"

namespace {

constexpr std::uint64_t kChunk = kCopyChunkBytes;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

class CopyThroughTemporaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiscProgress(RecordProgress);
    ClearProgress();
  }
  void TearDown() override { SetDiscProgress(nullptr); }

  ScratchDirectory scratch;
  const std::string source = scratch / "source.package";
  const std::string destination = scratch / "objects.package";
  const std::string temporary = scratch / "objects.package.tmp";
};

// The progress after each chunk, the final empty read and the replacing copy, for the sizes
// whose figures are known. The sources are sparse, with markers that show the bytes moved.
TEST_F(CopyThroughTemporaryTest, ReportsProgressPerChunk) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::vector<std::pair<std::size_t, int>> reports;  // report index, percent
    std::size_t reportCount;
  };
  const Case cases[] = {
      {"200 chunks",
       200 * kChunk,
       {{0, 0}, {42, 21}, {99, 50}, {199, 100}, {200, 100}, {201, 100}},
       202},
      {"one full chunk", kChunk, {{0, 100}, {1, 100}, {2, 100}}, 3},
      {"empty source", 0, {{0, 100}, {1, 100}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearProgress();
    std::vector<std::uint64_t> markers;
    if (c.size > 0) markers = {0, c.size / 2, c.size - 8};
    ASSERT_TRUE(MakeSparseFile(source, c.size, markers, "TILV2MRK"));
    ASSERT_TRUE(WriteBytes(destination, "the old objects.package"));

    ASSERT_TRUE(CopyThroughTemporary(source.c_str(), destination.c_str()));

    const std::vector<int>& progress = RecordedProgress();
    ASSERT_EQ(progress.size(), c.reportCount);
    for (const auto& [index, percent] : c.reports) {
      EXPECT_EQ(progress[index], percent) << "report " << index;
    }
    for (std::size_t i = 1; i < progress.size(); ++i) {
      ASSERT_GE(progress[i], progress[i - 1]) << "report " << i;
    }
    EXPECT_TRUE(SameContent(source, destination));
    EXPECT_FALSE(FileExists(temporary));
  }
}

// The ways a copy can succeed: the destination ends up holding the source, and no temporary
// remains, whatever was there before.
TEST_F(CopyThroughTemporaryTest, ReplacesTheDestinationWhateverItWas) {
  using namespace std::string_literals;
  // Text-mode traps (CR LF, ^Z, NUL) show any translation of the bytes.
  const std::string payload = "objects.package\r\n\x1a\0 from the disc"s + std::string(5000, 'x');
  struct Case {
    const char* what;
    bool destinationExists;
    bool readOnly;
    std::string staleTemporary;  // empty: none
  };
  const Case cases[] = {
      {"plain destination", true, false, ""},
      {"read-only destination", true, true, ""},
      {"missing destination", false, false, ""},
      // Longer than the source: a stale temporary that was not truncated would leave its tail.
      {"stale temporary", true, false, std::string(3 * kChunk, 'S')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteBytes(source, payload));
    SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(destination.c_str());
    if (c.destinationExists) {
      ASSERT_TRUE(WriteBytes(destination, std::string(9000, 'o')));
    }
    if (c.readOnly) {
      ASSERT_TRUE(SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    if (!c.staleTemporary.empty()) {
      ASSERT_TRUE(WriteBytes(temporary, c.staleTemporary));
    }

    ASSERT_TRUE(CopyThroughTemporary(source.c_str(), destination.c_str()));

    EXPECT_TRUE(HoldsBytes(destination, payload));
    // Wine run as root writes a read-only file anyway; the attribute shows it was cleared.
    EXPECT_FALSE(GetFileAttributesA(destination.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(FileExists(temporary));
    EXPECT_TRUE(HoldsBytes(source, payload)) << "source changed";
  }
}

// With no progress function set (the run sets one only for the disc restore) the copy and its
// replacing step still work, and progress set earlier goes nowhere.
TEST_F(CopyThroughTemporaryTest, CopiesWithNoProgressFunctionSet) {
  const std::string payload(kChunk + 5, 'q');
  ASSERT_TRUE(WriteBytes(source, payload));
  SetDiscProgress(nullptr);

  ASSERT_TRUE(CopyThroughTemporary(source.c_str(), destination.c_str()));
  EXPECT_TRUE(HoldsBytes(destination, payload));
  EXPECT_FALSE(FileExists(temporary));
  EXPECT_TRUE(RecordedProgress().empty());
}

// The ways a copy fails before the destination is touched, and what each leaves.
TEST_F(CopyThroughTemporaryTest, FailuresLeaveTheDestinationUntouched) {
  const std::string original = "the installed objects.package";
  ASSERT_TRUE(WriteBytes(destination, original));

  // The source cannot be opened: the temporary made for it is deleted, a stale one too.
  ASSERT_TRUE(WriteBytes(temporary, "left from an earlier run"));
  EXPECT_FALSE(CopyThroughTemporary((scratch / "no-such-source").c_str(), destination.c_str()));
  EXPECT_FALSE(FileExists(temporary));
  EXPECT_TRUE(HoldsBytes(destination, original));

  // The temporary cannot be created (its directory does not exist): nothing is touched.
  ASSERT_TRUE(WriteBytes(source, "data"));
  const std::string elsewhere = scratch / "missing-directory\\objects.package";
  EXPECT_FALSE(CopyThroughTemporary(source.c_str(), elsewhere.c_str()));
  EXPECT_TRUE(HoldsBytes(source, "data"));
  EXPECT_TRUE(HoldsBytes(destination, original));
}

// A read that fails is not taken for the end of the source: the copy fails, the temporary is
// deleted and the destination is untouched. Linux's /proc/self/mem, seen through Wine's Z:
// drive, opens, reports a size of 0 and fails every read from its start (EIO); taken for an
// end, it would replace the game file with an empty one.
TEST_F(CopyThroughTemporaryTest, ReadErrorIsNotTakenForTheEnd) {
  const std::string original = "the installed objects.package";
  ASSERT_TRUE(WriteBytes(destination, original));
  const char failingSource[] = "Z:\\proc\\self\\mem";
  std::FILE* probe = std::fopen(failingSource, "rb");
  ASSERT_NE(probe, nullptr) << "this test needs Wine on Linux";
  char byte;
  ASSERT_EQ(std::fread(&byte, 1, 1, probe), 0u);
  ASSERT_TRUE(std::ferror(probe)) << "the source does not fail as this test needs";
  std::fclose(probe);

  EXPECT_FALSE(CopyThroughTemporary(failingSource, destination.c_str()));
  EXPECT_TRUE(RecordedProgress().empty()) << "progress reported for a failed read";
  EXPECT_FALSE(FileExists(temporary));
  EXPECT_TRUE(HoldsBytes(destination, original));
}

// When the replacing copy fails (here the destination is a directory), the result is false and
// the complete temporary stays beside the destination.
TEST_F(CopyThroughTemporaryTest, FailedReplaceKeepsTheCompleteTemporary) {
  const std::string payload(2 * kChunk + 17, 'p');
  ASSERT_TRUE(WriteBytes(source, payload));
  ASSERT_TRUE(CreateDirectoryA(destination.c_str(), nullptr));

  EXPECT_FALSE(CopyThroughTemporary(source.c_str(), destination.c_str()));
  EXPECT_TRUE(HoldsBytes(temporary, payload));
  ASSERT_FALSE(RecordedProgress().empty());
  EXPECT_EQ(RecordedProgress().back(), 100);
}

// destination + ".tmp" must fit in 260 bytes: a destination of 255 characters still copies, one
// of 256 fails with nothing created.
TEST_F(CopyThroughTemporaryTest, TemporaryPathPastThePathLimitFailsCleanly) {
  ASSERT_TRUE(WriteBytes(source, "data"));
  // A directory whose name brings the destination to the lengths wanted.
  const std::string directory = scratch / std::string(180 - scratch.path().size(), 'd') + "\\";
  ASSERT_EQ(directory.size(), 181u);
  ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr));
  for (const std::size_t length : {std::size_t{255}, std::size_t{256}}) {
    SCOPED_TRACE(length);
    const std::string target = directory + std::string(length - directory.size(), 'f');
    ASSERT_EQ(target.size(), length);
    const bool fits = length + 4 <= 259;
    EXPECT_EQ(CopyThroughTemporary(source.c_str(), target.c_str()), fits);
    EXPECT_EQ(ReadBytes(target).has_value(), fits);
    EXPECT_FALSE(FileExists(target + ".tmp"));
    // Nothing at all was made for the path that does not fit, under any cut of its name.
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((directory + "*").c_str(), &entry);
    std::size_t entries = 0;
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (entry.cFileName[0] != '.') ++entries;
      } while (FindNextFileA(search, &entry));
      FindClose(search);
    }
    EXPECT_EQ(entries, 1u) << "only the 255-character destination";
  }
}

// Sizes and positions past 2 GiB (and 4 GiB) on a sparse file: the size is the true one, the
// stream is back at its start, and a 64-bit seek reads the bytes written there.
TEST(StreamSize, SparseFilesPastTwoAndFourGib) {
  ScratchDirectory scratch;
  for (const std::uint64_t size : {3 * kGiB + 5, 5 * kGiB + 5}) {
    SCOPED_TRACE(size);
    const std::string path = scratch / "sparse.bin";
    ASSERT_TRUE(MakeSparseFile(path, size, {0, size - 5}, "TILV2"));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(StreamSize(file), static_cast<std::int64_t>(size));
    char head[5];
    EXPECT_EQ(std::fread(head, 1, 5, file), 5u);
    EXPECT_EQ(std::string(head, 5), "TILV2") << "not back at the start";
    ASSERT_EQ(_fseeki64(file, static_cast<std::int64_t>(size - 5), SEEK_SET), 0);
    char tail[5];
    EXPECT_EQ(std::fread(tail, 1, 5, file), 5u);
    EXPECT_EQ(std::string(tail, 5), "TILV2");
    std::fclose(file);
    DeleteFileA(path.c_str());
  }
}

}  // namespace
