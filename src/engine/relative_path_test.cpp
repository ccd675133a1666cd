// Which relative paths a patch may carry.
#include "relative_path.h"

#include <gtest/gtest.h>

#include <string>

namespace tilv2 {
namespace {

// Pins down which paths ValidateRelativePath accepts and refuses, and what the helpers return.
// Accepted names sit close to refused ones, such as "con1" beside "con" and ".~tlne" beside
// ".~tlnew", so a rule that becomes too broad fails as well as one that becomes too narrow.
TEST(RelativePath, AcceptsOrdinaryPaths) {
  for (const char* path : {"a", "TLBin/tilv2.exe", "TLData/Res/Objects/objects.package",
                           "caf\xc3\xa9/na\xc3\xafve.txt",
                           "\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.bin",
                           ".hidden", "a b/c d", "con1", "nul_file", "com0", "x.~tlne"}) {
    EXPECT_EQ(ValidateRelativePath(path), Status::kOk) << path;
  }
  // 248 bytes is the longest component allowed; the next test refuses 249.
  EXPECT_EQ(ValidateRelativePath(std::string(248, 'x')), Status::kOk);
}

TEST(RelativePath, RejectsEscapesAliasesAndReservedNames) {
  // The last entry passes its length, 8, to keep the zero byte inside the string. Without it the
  // text would end at "nul" and be refused as a device name instead.
  const std::string kRejected[] = {
      "",
      "/etc/passwd",
      "../up",
      "a/../../up",
      "a/./b",
      "a//b",
      "a/",
      "C:/Windows",
      "c:evil",
      "a\\b",
      "..",
      ".",
      "a/..",
      "con",
      "CON.txt",
      "aux",
      "Nul.dat",
      "com1",
      "LPT9.x",
      "dir/prn",
      "trailing.",
      "trailing ",
      "tab\there",
      "new\nline",
      "ques?tion",
      "star*",
      "pipe|",
      "less<",
      "quote\"",
      "overlong\xc0\xaf",
      "surrogate\xed\xa0\x80",
      "cut\xe6\x97",
      "bad\xff",
      std::string(249, 'x'),
      "tilv2patch.journal",
      "TILV2PATCH.LOCK",
      "a/b.~tlnew",
      "a/b.~TLOLD",
      std::string("nul\0byte", 8),
  };
  for (const std::string& path : kRejected) {
    EXPECT_EQ(ValidateRelativePath(path), Status::kBadPath) << path;
  }
  // Components of eight letters are fine by themselves, so only the total length can cause the
  // refusal.
  std::string longPath;
  while (longPath.size() <= kMaxRelativePathBytes) longPath += "abcdefgh/";
  longPath += "x";
  EXPECT_EQ(ValidateRelativePath(longPath), Status::kBadPath);
}

TEST(RelativePath, Helpers) {
  EXPECT_EQ(ParentPath("a/b/c"), "a/b");
  EXPECT_EQ(ParentPath("c"), "");
  EXPECT_TRUE(PathsEqualIgnoringCase("TLBin/Tilv2.EXE", "tlbin/tilv2.exe"));
  EXPECT_FALSE(PathsEqualIgnoringCase("TLBin/tilv2.exe", "TLBin/tilv2.ex"));
  EXPECT_EQ(StagedPathFor("a/b"), "a/b.~tlnew");
  EXPECT_EQ(BackupPathFor("a/b"), "a/b.~tlold");
}

}  // namespace
}  // namespace tilv2
