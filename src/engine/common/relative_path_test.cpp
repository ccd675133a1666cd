// Which relative paths a patch may carry.
#include "engine/common/relative_path.h"

#include <gtest/gtest.h>

#include <string>

namespace tilv2 {
namespace {

TEST(RelativePath, AcceptsOrdinaryPaths) {
  for (const char* path :
       {"a", "TLBin/tilv2.exe", "TLData/Res/Objects/objects.package",
        "caf\xc3\xa9/na\xc3\xafve.txt",
        "\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.bin", ".hidden", "a b/c d",
        "con1", "nul_file", "com10", "lpt\xc2\xb9x", "com\xc2\xb4", "conin", "x.~tlne",
        "\xc3\x9c"
        "ber.txt"}) {
    EXPECT_EQ(ValidateRelativePath(path), Status::kOk) << path;
  }
  EXPECT_EQ(ValidateRelativePath(std::string(248, 'x')), Status::kOk);
}

TEST(RelativePath, RejectsEscapesAliasesAndReservedNames) {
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
      "com0",
      "LPT0.txt",
      "COM\xc2\xb9",
      "lpt\xc2\xb2.dat",
      "Com\xc2\xb3",
      "CONIN$",
      "conout$.log",
      "nul .txt",
      "dir/AUX  .x",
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
      "t\xc4\xb1lv2patch.journal",  // dotless i: Windows upcases it to I
      "a/b.~tlnew",
      "a/b.~TLOLD",
      std::string("nul\0byte", 8),
  };
  for (const std::string& path : kRejected) {
    EXPECT_EQ(ValidateRelativePath(path), Status::kBadPath) << path;
  }
  std::string longPath;
  while (longPath.size() <= kMaxRelativePathBytes) longPath += "abcdefgh/";
  longPath += "x";
  EXPECT_EQ(ValidateRelativePath(longPath), Status::kBadPath);
}

// The short names Windows generates (BASE~N[.EXT]) may stand for another long name: refused in
// any component. A tilde elsewhere, or not followed by digits to the base name's end, is not
// that form.
TEST(RelativePath, ShortNameFormsAreRefused) {
  const struct {
    const char* path;
    bool refused;
  } kCases[] = {
      {"TLBin/PROGRA~1/x", true},
      {"PROGRA~1", true},
      {"TLData/FOO~12.TXT", true},
      {"a/b~1.dat", true},
      {"AB12~1.TXT", true},
      {"x~123456789", true},
      {"TLData/objects~2.package", true},
      {"dir~1/file", true},
      {"file~", false},
      {"~1", true},
      {"~", false},
      {".~1", false},
      {"a~b.txt", false},
      {"a~1b.txt", false},
      {"a.b~1", false},    // the tilde in the extension
      {"a~1.b.c", false},  // two dots: no short name has them
      {"back~up/notes.txt", false},
      {"a~\xd9\xa1", false},  // Arabic-Indic digit: not ASCII
  };
  for (const auto& testCase : kCases) {
    EXPECT_EQ(ValidateRelativePath(testCase.path),
              testCase.refused ? Status::kBadPath : Status::kOk)
        << testCase.path;
  }
}

// Names Windows takes for one file, and names it keeps apart (no normalisation, no full case
// mappings such as the sharp s, nothing above the BMP).
TEST(RelativePath, CaseFoldAsWindowsComparesNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      {"TLBin/Tilv2.EXE", "tlbin/tilv2.exe", true},
      {"\xc3\x9c"
       "ber.txt",
       "\xc3\xbc"
       "ber.txt",
       true},                                                          // Über, über
      {"\xc3\x86\xc3\x98\xc3\x85", "\xc3\xa6\xc3\xb8\xc3\xa5", true},  // ÆØÅ, æøå
      {"\xd0\x9f\xd1\x80\xd0\xb8", "\xd0\xbf\xd0\xa0\xd0\x98", true},  // При, пРИ
      {"\xce\xa3\xce\xb1\xcf\x82", "\xcf\x83\xce\x91\xce\xa3", true},  // Σας, σΑΣ
      {"\xc4\xb1", "I", true},                                         // dotless i upcases to I
      {"\xc5\xbf", "S", true},                                         // long s upcases to S
      {"\xe2\x84\xaa", "k", true},                                     // Kelvin sign
      {"\xc7\x85", "\xc7\x86", true},                                  // Dž, dž (title case)
      {"\xe1\xbe\x80", "\xe1\xbe\x88", true},                          // Greek with ypogegrammeni
      {"\xef\xbc\xa1", "\xef\xbd\x81", true},                          // fullwidth A, a
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},                // no full mappings
      {"\xc3\xa9", "e\xcc\x81", false},  // é precomposed and decomposed
      {"\xc3\xa4", "a", false},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", false},  // Deseret: above the BMP
      {"TLBin/tilv2.exe", "TLBin/tilv2.ex", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PathsEqualIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(FoldCase("TLBin/\xc3\x9c"
                     "ber.TXT"),
            "tlbin/\xc3\xbc"
            "ber.txt");
  EXPECT_EQ(FoldCase("bad\xff\xc3"), "bad\xff\xc3");  // bytes that are not UTF-8 stay
}

TEST(RelativePath, Helpers) {
  EXPECT_EQ(ParentPath("a/b/c"), "a/b");
  EXPECT_EQ(ParentPath("c"), "");
  EXPECT_EQ(StagedPathFor("a/b"), "a/b.~tlnew");
  EXPECT_EQ(BackupPathFor("a/b"), "a/b.~tlold");
}

}  // namespace
}  // namespace tilv2
