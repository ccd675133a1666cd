// The x86 transform: PE parsing, the reference scan, and predictions that do not depend on
// how the applier cuts the content into chunks.
#include "x86_transform.h"

#include <gtest/gtest.h>

#include "testing/pe_image.h"

namespace tilv2 {
namespace {

using testing::LinkPeImage;
using testing::MakeProgram;

Result<PeLayout> LayoutOf(const Bytes& image) {
  MemoryReadFile file(image);
  return ParsePeLayout(file);
}

Result<std::vector<X86Reference>> ReferencesOf(const Bytes& image) {
  MemoryReadFile file(image);
  Result<PeLayout> layout = ParsePeLayout(file);
  if (!layout.ok()) return layout.status();
  return FindX86References(file, *layout);
}

TEST(X86Transform, ParsesTheLayoutOfAPe32Image) {
  const Bytes image = LinkPeImage(MakeProgram(1, 40));
  Result<PeLayout> layout = LayoutOf(image);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout->imageBase, testing::kSyntheticImageBase);
  ASSERT_EQ(layout->sections.size(), 3u);
  EXPECT_TRUE(layout->sections[0].executable);
  EXPECT_FALSE(layout->sections[1].executable);
  EXPECT_EQ(layout->relocationRva, layout->sections[2].rva);
  EXPECT_EQ(layout->RvaOfOffset(0x400 + 7), 0x1000u + 7);
  EXPECT_EQ(layout->OffsetOfRva(layout->sections[1].rva + 4), layout->sections[1].rawOffset + 4);
  EXPECT_FALSE(layout->OffsetOfRva(0x10).has_value());  // headers are in no section
}

TEST(X86Transform, RefusesWhatIsNotAPe32ImageForI386) {
  const Bytes image = LinkPeImage(MakeProgram(2, 10));
  const uint32_t pe = LoadLe32(image.data() + 0x3c);
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"no MZ", 0, {'Z', 'M'}},
      {"no PE signature", pe, {'P', 'F'}},
      {"machine AMD64", pe + 4, {0x64, 0x86}},
      {"PE32+ optional header", pe + 24, {0x0b, 0x02}},
      {"no sections", pe + 6, {0, 0}},
      {"200 sections", pe + 6, {200, 0}},
      {"headers beyond 4 KiB", 0x3c, {0x00, 0x20, 0, 0}},
      {"headers beyond the file", 0x3c, {0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : kCases) {
    Bytes broken = image;
    std::copy(c.bytes.begin(), c.bytes.end(), broken.begin() + ptrdiff_t(c.at));
    EXPECT_EQ(LayoutOf(broken).status(), Status::kUnsupported) << c.what;
  }
  EXPECT_EQ(LayoutOf(Bytes(image.begin(), image.begin() + 0x90)).status(), Status::kUnsupported);
}

TEST(X86Transform, FindsBranchesIntoCodeAndRelocatedAddresses) {
  const testing::SyntheticProgram program = MakeProgram(3, 60);
  Bytes image = LinkPeImage(program);
  // A CALL-like byte in the first function's filler whose target lies outside the image.
  const Bytes call = {0xe8, 0x00, 0x00, 0x00, 0x70};
  std::copy(call.begin(), call.end(), image.begin() + 0x400);
  Result<std::vector<X86Reference>> references = ReferencesOf(image);
  ASSERT_TRUE(references.ok());
  size_t branches = 0;
  for (const testing::SyntheticFunction& function : program.functions) {
    branches += 2 * function.calls.size() + 1;
  }
  size_t relative = 0, absolute = 0;
  for (size_t i = 0; i < references->size(); ++i) {
    const X86Reference& reference = (*references)[i];
    if (i > 0) {
      EXPECT_GE(reference.Field(), (*references)[i - 1].Field() + 4);
    }
    EXPECT_EQ(reference.value, LoadLe32(image.data() + reference.Field()));
    reference.Absolute() ? ++absolute : ++relative;
  }
  EXPECT_EQ(relative, branches);
  EXPECT_EQ(absolute, program.pointers.size());
}

TEST(X86Transform, LayoutRoundTripsAndTruncationIsRefused) {
  Result<PeLayout> layout = LayoutOf(LinkPeImage(MakeProgram(4, 20)));
  ASSERT_TRUE(layout.ok());
  Bytes written;
  WritePeLayout(*layout, written);
  ByteReader reader(written);
  PeLayout read;
  ASSERT_TRUE(ReadPeLayout(reader, read));
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(read.imageBase, layout->imageBase);
  ASSERT_EQ(read.sections.size(), layout->sections.size());
  for (size_t i = 0; i < read.sections.size(); ++i) {
    EXPECT_EQ(read.sections[i].rva, layout->sections[i].rva);
    EXPECT_EQ(read.sections[i].rawOffset, layout->sections[i].rawOffset);
    EXPECT_EQ(read.sections[i].extent, layout->sections[i].extent);
    EXPECT_EQ(read.sections[i].virtualSize, layout->sections[i].virtualSize);
  }
  for (size_t size = 0; size < written.size(); ++size) {
    ByteReader truncated(ByteView(written.data(), size));
    EXPECT_FALSE(ReadPeLayout(truncated, read)) << size;
    EXPECT_EQ(truncated.Position(), 0u);
  }
}

TEST(X86Transform, EquivalencesFollowTheControlRecords) {
  Bytes control;
  AppendControlRecords(control, std::vector<ControlRecord>{{10, 5, 3}, {-2, 4, 0}, {0, 0, 2}});
  Result<std::vector<Equivalence>> equivalences = EquivalencesOfControl(control, 20, 14);
  ASSERT_TRUE(equivalences.ok());
  ASSERT_EQ(equivalences->size(), 2u);
  EXPECT_EQ((*equivalences)[0].oldStart, 10u);
  EXPECT_EQ((*equivalences)[0].newStart, 0u);
  EXPECT_EQ((*equivalences)[1].oldStart, 13u);
  EXPECT_EQ((*equivalences)[1].newStart, 8u);
  EXPECT_EQ((*equivalences)[1].length, 4u);
  const struct {
    const char* what;
    ControlRecord record;
  } kBad[] = {{"seek before the start", {-1, 1, 0}},
              {"seek past the end", {21, 0, 0}},
              {"add past the old end", {18, 3, 0}},
              {"more new bytes than the new size", {0, 10, 5}}};
  for (const auto& bad : kBad) {
    Bytes broken;
    AppendControlRecords(broken, std::span(&bad.record, 1));
    EXPECT_EQ(EquivalencesOfControl(broken, 20, 14).status(), Status::kBadPatch) << bad.what;
  }
  EXPECT_EQ(EquivalencesOfControl(Bytes{0x80}, 20, 14).status(), Status::kBadPatch);
  EXPECT_EQ(EquivalencesOfControl(Bytes{0x01, 0x00}, 20, 14).status(), Status::kBadPatch);
}

TEST(X86Transform, PredictionDoesNotDependOnHowTheContentIsCut) {
  const Bytes image = LinkPeImage(MakeProgram(5, 80));
  Result<PeLayout> layout = LayoutOf(image);
  Result<std::vector<X86Reference>> references = ReferencesOf(image);
  ASSERT_TRUE(layout.ok() && references.ok());
  // The second half of the code moved 37 bytes further into the new file.
  const uint64_t half = 0x400 + layout->sections[0].extent / 2;
  const X86Predictor predictor(*layout, *layout, *references,
                               {{0, 0, half}, {half, half + 37, image.size() - half}});
  Bytes whole(image.begin() + ptrdiff_t(half), image.end());
  predictor.Predict(half, half + 37, whole);
  EXPECT_NE(whole, Bytes(image.begin() + ptrdiff_t(half), image.end()));
  for (const size_t chunk : {1u, 3u, 7u, 4096u}) {
    Bytes pieces(image.begin() + ptrdiff_t(half), image.end());
    for (size_t at = 0; at < pieces.size(); at += chunk) {
      const size_t take = std::min(chunk, pieces.size() - at);
      predictor.Predict(half + at, half + 37 + at, std::span<uint8_t>(pieces.data() + at, take));
    }
    EXPECT_EQ(pieces, whole) << chunk;
  }
}

}  // namespace
}  // namespace tilv2
