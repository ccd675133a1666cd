// The PE header reader on synthetic images of both optional header forms: what it reads, each
// cut refused for what it cuts without reading past the file, and malformed headers.
#include "engine/format/pe_headers.h"

#include <gtest/gtest.h>

#include "engine/testing/synthetic_pe.h"

namespace tilv2 {
namespace {

using testing::Put16;
using testing::Put32;
using testing::SyntheticHeaders;
using testing::WritePeHeaders;

// Each directory is given as index, address and size, so only 2 (resources) and 5 (relocations)
// are set. The 64-bit base 0x140000000 does not fit in 32 bits, so a reader that took only the low
// half would fail the comparison.
SyntheticHeaders HeadersOf(bool pe32Plus) {
  return {.machine = uint16_t(pe32Plus ? kPeMachineAmd64 : kPeMachineI386),
          .pe32Plus = pe32Plus,
          .imageBase = pe32Plus ? 0x140000000ull : 0x400000ull,
          .sizeOfHeaders = 0x400,
          .directories = {{2, 0x3000, 0x100}, {5, 0x4000, 0x20}},
          .sections = {{".text", 0x1234, 0x1000, 0x1400, 0x400, 0x60000020},
                       {".rsrc", 0x100, 0x3000, 0x200, 0x1800, 0x40000040},
                       {".reloc", 0x20, 0x4000, 0x200, 0x1A00, 0x42000040}}};
}

// The size is where the last section's raw data ends: .reloc at 0x1A00 plus 0x200 bytes gives
// 0x1C00. What WritePeHeaders does not fill stays zero.
Bytes ImageOf(const SyntheticHeaders& headers) {
  Bytes image(0x1C00, 0);
  WritePeHeaders(image, headers);
  return image;
}

// The file object lives only for this call. That is enough because PeHeaders holds its directories
// and sections in vectors of its own.
Result<PeHeaders> Read(const Bytes& bytes, PeProblem& problem) {
  MemoryReadFile file(bytes);
  return ReadPeHeaders(file, problem);
}

TEST(ReadPeHeaders, ReadsBothFormsWithTheirDirectoriesAndSections) {
  for (const bool pe32Plus : {false, true}) {
    SCOPED_TRACE(pe32Plus ? "PE32+" : "PE32");
    const SyntheticHeaders given = HeadersOf(pe32Plus);
    // Left unset on purpose to no harm: ReadPeHeaders assigns it on each path, kNone included.
    PeProblem problem;
    const Result<PeHeaders> read = Read(ImageOf(given), problem);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(problem, PeProblem::kNone);
    EXPECT_EQ(read->format, pe32Plus ? PeFormat::kPe32Plus : PeFormat::kPe32);
    EXPECT_EQ(read->machine, given.machine);
    EXPECT_EQ(read->imageBase, given.imageBase);
    EXPECT_EQ(read->sizeOfHeaders, 0x400u);
    EXPECT_EQ(read->signatureOffset, 0x40u);
    EXPECT_EQ(read->sectionTableOffset, given.SectionTable());
    EXPECT_EQ(read->SectionTableEnd(), given.SectionTable() + 3 * 40);
    // The reader keeps the smaller of the declared count and the count that fits, so 16 here needs
    // both to be at least 16.
    ASSERT_EQ(read->directories.size(), 16u);
    EXPECT_EQ(read->Directory(kPeResourceDirectory).address, 0x3000u);
    EXPECT_EQ(read->Directory(kPeRelocationDirectory).size, 0x20u);
    // Index 4 lies inside the table but was not given, so its entry reads as zeros; index 99 below
    // lies outside the vector and takes the other branch of Directory().
    EXPECT_EQ(read->Directory(kPeCertificateDirectory).size, 0u);
    EXPECT_EQ(read->Directory(99).address, 0u) << "beyond the table: none";
    ASSERT_EQ(read->sections.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const PeSectionHeader& s = read->sections[i];
      const testing::SyntheticSection& g = given.sections[i];
      EXPECT_EQ(
          std::tie(s.virtualSize, s.virtualAddress, s.rawSize, s.rawOffset, s.characteristics),
          std::tie(g.virtualSize, g.rva, g.rawSize, g.rawOffset, g.flags));
    }
  }
}

// Cuts the image at each length from nothing to the end of the section table. A short file fails
// the reader's size check before ReadAt is called, so the status stays kOk inside the reader and
// the refusal names the format problem instead of kUnreadable.
TEST(ReadPeHeaders, EveryCutIsRefusedForWhatItCutsWithoutReadingPastIt) {
  for (const bool pe32Plus : {false, true}) {
    SCOPED_TRACE(pe32Plus ? "PE32+" : "PE32");
    const SyntheticHeaders given = HeadersOf(pe32Plus);
    const Bytes image = ImageOf(given);
    const size_t tableEnd = given.SectionTable() + 3 * 40;
    // The first length at which each problem gives way to the next.
    const struct {
      size_t from;
      PeProblem problem;
    } kCuts[] = {
        {0, PeProblem::kNoDosSignature},
        {2, PeProblem::kNoPeSignature},
        {given.peOffset + 4, PeProblem::kHeadersCut},
        {given.SectionTable(), PeProblem::kSectionTableCut},
        {tableEnd, PeProblem::kNone},
    };
    // The last length, tableEnd itself, is the one that must succeed: the reader needs the section
    // table whole but none of the sections' raw data.
    for (size_t length = 0; length <= tableEnd; ++length) {
      PeProblem expected = PeProblem::kNone;
      // The rows ascend by length, so the last one that applies wins. A length of 50 passes the
      // rows from 0 and from 2 and expects kNoPeSignature, as the pointer at 0x3C is cut off.
      for (const auto& cut : kCuts) {
        if (length >= cut.from) expected = cut.problem;
      }
      // Each prefix is copied so that the sanitizer sees a read beyond it.
      const Bytes prefix(image.begin(), image.begin() + ptrdiff_t(length));
      PeProblem problem;
      const Result<PeHeaders> read = Read(prefix, problem);
      EXPECT_EQ(problem, expected) << length;
      EXPECT_EQ(read.status(), expected == PeProblem::kNone ? Status::kOk : Status::kUnsupported)
          << length;
    }
  }
}

TEST(ReadPeHeaders, MalformedHeaders) {
  const size_t optional = HeadersOf(false).OptionalHeader();
  // The optional header's size field: 4 signature bytes, then 16 bytes into the COFF header. The
  // section count is 14 bytes before it, at 0x40 + 6, which is why a case below writes at f - 14.
  const size_t sizeField = 0x40 + 20;
  const struct {
    const char* name;
    // The offsets come in as parameters because a lambda converts to a plain function pointer only
    // when it captures nothing.
    void (*change)(Bytes&, size_t optional, size_t sizeField);
    PeProblem problem;
    // For a size of 96 + 6 * 8 + 4 = 148 the reader computes (148 - 92 - 4) / 8 = 6, dropping the
    // half entry.
    size_t directories;  // when read
  } kCases[] = {
      {"another magic", [](Bytes& b, size_t o, size_t) { Put16(b, o, 0x107); },
       PeProblem::kUnknownOptionalHeader, 0},
      {"the optional header ends before its directory count",
       [](Bytes& b, size_t, size_t f) { Put16(b, f, 95); }, PeProblem::kOptionalHeaderCut, 0},
      {"no directory", [](Bytes& b, size_t, size_t f) { Put16(b, f, 96); }, PeProblem::kNone, 0},
      {"more directories counted than the header holds: those it holds",
       [](Bytes& b, size_t, size_t f) { Put16(b, f, 96 + 6 * 8 + 4); }, PeProblem::kNone, 6},
      {"fewer counted than it holds: those counted",
       [](Bytes& b, size_t o, size_t) { Put32(b, o + 92, 3); }, PeProblem::kNone, 3},
      {"a count beyond any header",
       [](Bytes& b, size_t o, size_t) { Put32(b, o + 92, 0xFFFFFFFF); }, PeProblem::kNone, 16},
      {"a pointer past the file", [](Bytes& b, size_t, size_t) { Put32(b, 0x3C, 0xFFFFFFFC); },
       PeProblem::kNoPeSignature, 0},
      {"no signature", [](Bytes& b, size_t, size_t) { b[0x41] = 'X'; }, PeProblem::kNoPeSignature,
       0},
      {"more sections than the file holds",
       [](Bytes& b, size_t, size_t f) { Put16(b, f - 14, 0xFFFF); }, PeProblem::kSectionTableCut,
       0},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    // A fresh image for each case, so that changes do not add up. Cases that alter the optional
    // header's size also move where the section table is read from, so the sections are not
    // compared here.
    Bytes image = ImageOf(HeadersOf(false));
    test.change(image, optional, sizeField);
    PeProblem problem;
    const Result<PeHeaders> read = Read(image, problem);
    EXPECT_EQ(problem, test.problem);
    // A refused read has no headers to look at. One refused by mistake is still caught by the
    // problem compared above.
    if (read.ok()) {
      EXPECT_EQ(read->directories.size(), test.directories);
    }
  }
}

// A file whose reads fail: the status of the read, not a refusal of the format.
TEST(ReadPeHeaders, AFailedReadIsToldApart) {
  class FailingFile final : public ReadFile {
   public:
    // Large enough for the first read, of two bytes at 0, to pass the size check and reach ReadAt.
    // With a size of 0 the reader would report a missing DOS signature instead.
    uint64_t Size() const override { return 0x1000; }
    Status ReadAt(uint64_t, std::span<uint8_t>) override { return Status::kIoError; }
  } file;
  PeProblem problem;
  EXPECT_EQ(ReadPeHeaders(file, problem).status(), Status::kIoError);
  EXPECT_EQ(problem, PeProblem::kUnreadable);
}

}  // namespace
}  // namespace tilv2
