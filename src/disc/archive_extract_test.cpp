// Extracting objects.package from a zip archive: names, progress, damaged members, what is left
// on disk after each way out, the path limit, and an archive that lies past 3 GiB.
#include "disc/archive_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disc/disc_test_support.h"

namespace {

constexpr char kMember[] = "TLData\\Res\\Objects\\objects.package";
constexpr char kFileName[] = "objects.package";
constexpr char kTemporaryName[] = "tilv2update.tmp";
const std::string kOriginal = "the installed objects.package, which must survive a failure";

class ExtractArchiveMemberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiscProgress(RecordProgress);
    ClearProgress();
    payload = ReadBytes(FixturePath("payload.bin")).value_or("");
    ASSERT_EQ(payload.size(), 2500000u) << "fixtures missing: " << FixturePath("payload.bin");
  }
  void TearDown() override { SetDiscProgress(nullptr); }

  bool Extract(const std::string& archive, const char* member = kMember) {
    return ExtractArchiveMember(FixturePath(archive).c_str(), member, scratch.path().c_str(),
                                kFileName);
  }

  ScratchDirectory scratch;
  const std::string finalFile = scratch / kFileName;
  const std::string temporary = scratch / kTemporaryName;
  std::string payload;
};

// Members that are found and extracted: deflated and stored, and a stored name that differs
// only in letter case. 2,500,000 bytes move in chunks of 1,024,000.
TEST_F(ExtractArchiveMemberTest, ExtractsTheMemberWithProgressPerChunk) {
  const struct {
    const char* archive;
    const char* what;
  } cases[] = {
      {"member.zip", "deflated, second of two members"},
      {"stored.zip", "stored"},
      {"mixed_case.zip", "stored as tldata\\RES\\objects\\OBJECTS.Package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearProgress();
    ASSERT_TRUE(WriteBytes(finalFile, kOriginal));

    ASSERT_TRUE(Extract(c.archive));

    EXPECT_TRUE(HoldsBytes(finalFile, payload));
    EXPECT_FALSE(FileExists(temporary));
    // Three chunks, the final empty read, then the replacing copy.
    EXPECT_EQ(RecordedProgress(), (std::vector<int>{40, 81, 100, 100, 100}));
  }
}

// A member whose recorded size is 0 shows 100 and replaces the final file with an empty one.
TEST_F(ExtractArchiveMemberTest, EmptyMemberShowsHundred) {
  ASSERT_TRUE(WriteBytes(finalFile, kOriginal));
  ASSERT_TRUE(Extract("empty_member.zip"));
  EXPECT_TRUE(HoldsBytes(finalFile, ""));
  EXPECT_FALSE(FileExists(temporary));
  EXPECT_EQ(RecordedProgress(), (std::vector<int>{100, 100}));
}

// Every way the member cannot be had: false, the final file byte for byte as it was, and no
// temporary, also where chunks had been written before the failure.
TEST_F(ExtractArchiveMemberTest, FailuresLeaveTheFinalFileUntouched) {
  const struct {
    const char* archive;
    const char* what;
    bool wroteChunks;
  } cases[] = {
      {"corrupt_stream.zip", "deflate stream broken after 1,500,000 bytes", true},
      {"crc_mismatch.zip", "inflates in full but fails its CRC-32", true},
      {"short_stream.zip", "stream ends cleanly 1,000,000 bytes short", true},
      {"forward_slash.zip", "stored with forward slashes", false},
      {"missing_member.zip", "holds other members only", false},
      {"not_a_zip.zip", "not a zip archive", false},
      {"no-such-archive.zip", "no archive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearProgress();
    ASSERT_TRUE(WriteBytes(finalFile, kOriginal));

    EXPECT_FALSE(Extract(c.archive));

    EXPECT_TRUE(HoldsBytes(finalFile, kOriginal));
    EXPECT_FALSE(FileExists(temporary));
    EXPECT_EQ(!RecordedProgress().empty(), c.wroteChunks);
  }
}

// Where the final file stands, or does not, before a good extraction; and a temporary left
// from an earlier run, longer than the member, is emptied and then removed.
TEST_F(ExtractArchiveMemberTest, ReplacesTheFinalFileWhateverItWas) {
  const struct {
    const char* what;
    bool finalExists;
    bool readOnly;
    bool staleTemporary;
  } cases[] = {
      {"read-only final file", true, true, false},
      {"missing final file", false, false, false},
      {"stale temporary", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetFileAttributesA(finalFile.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(finalFile.c_str());
    if (c.finalExists) {
      ASSERT_TRUE(WriteBytes(finalFile, kOriginal));
    }
    if (c.readOnly) {
      ASSERT_TRUE(SetFileAttributesA(finalFile.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    if (c.staleTemporary) {
      ASSERT_TRUE(WriteBytes(temporary, std::string(4000000, 'S')));
    }

    ASSERT_TRUE(Extract("member.zip"));

    EXPECT_TRUE(HoldsBytes(finalFile, payload));
    EXPECT_FALSE(FileExists(temporary));
    // Wine run as root writes a read-only file anyway; the attribute shows it was cleared.
    EXPECT_FALSE(GetFileAttributesA(finalFile.c_str()) & FILE_ATTRIBUTE_READONLY);
  }
}

// When the replacing copy fails (the final path is a directory), the complete temporary stays.
TEST_F(ExtractArchiveMemberTest, FailedReplaceKeepsTheCompleteTemporary) {
  ASSERT_TRUE(CreateDirectoryA(finalFile.c_str(), nullptr));
  EXPECT_FALSE(Extract("member.zip"));
  EXPECT_TRUE(HoldsBytes(temporary, payload));
}

// Both joined paths must fit in 260 bytes. Checked before the archive is opened, so a final
// path that does not fit leaves no temporary either, even where the temporary's path would fit.
TEST_F(ExtractArchiveMemberTest, JoinedPathsPastThePathLimitFailCleanly) {
  const std::string directory = scratch / std::string(200 - scratch.path().size(), 'd') + "\\";
  ASSERT_EQ(directory.size(), 201u);
  ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr));
  const std::string archive = FixturePath("member.zip");
  const struct {
    const char* what;
    std::string destination;
    std::string fileName;
    bool fits;
  } cases[] = {
      // 201 + 15 ("tilv2update.tmp") and 201 + 58: both 259 or less.
      {"both fit", directory, std::string(58, 'f'), true},
      {"final path of 260", directory, std::string(59, 'f'), false},
      // 245 + 15 = 260, while 245 + 1 would fit.
      {"temporary path of 260", directory + std::string(43, 'e') + "\\", "x", false},
  };
  ASSERT_TRUE(CreateDirectoryA((directory + std::string(43, 'e')).c_str(), nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        ExtractArchiveMember(archive.c_str(), kMember, c.destination.c_str(), c.fileName.c_str()),
        c.fits);
    EXPECT_EQ(ReadBytes(c.destination + c.fileName) == payload, c.fits);
    EXPECT_FALSE(FileExists(c.destination + kTemporaryName));
  }
}

// The archive's first byte lies 3 GiB into its file (a sparse hole before it): finding and
// reading the member takes 64-bit positions.
TEST_F(ExtractArchiveMemberTest, ReadsAnArchiveLyingPastThreeGib) {
  const std::string expected = ReadBytes(FixturePath("gap_payload.bin")).value_or("");
  ASSERT_EQ(expected.size(), 300000u);
  ASSERT_TRUE(Extract("past_3gib.zip"));
  EXPECT_TRUE(HoldsBytes(finalFile, expected));
  EXPECT_FALSE(FileExists(temporary));
}

}  // namespace
