// The x86 transform: PE parsing, the reference scan, and predictions that do not depend on
// how the applier cuts the content into chunks.
#include "engine/rebuild/x86_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/testing/synthetic_pe.h"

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

TEST(X86Transform, TheReferenceScanTellsOfItsWorkAndStopsWhenAsked) {
  const Bytes image = LinkPeImage(MakeProgram(3, 4000));
  MemoryReadFile file(image);
  Result<PeLayout> layout = ParsePeLayout(file);
  ASSERT_TRUE(layout.ok());
  uint64_t scanned = 0;
  Result<std::vector<X86Reference>> all = FindX86References(file, *layout, [&](uint64_t bytes) {
    scanned += bytes;
    return true;
  });
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), ReferencesOf(image)->size());
  ASSERT_GT(scanned, 64u * 1024) << "a scan long enough to be heard of";
  EXPECT_LE(scanned, image.size());
  EXPECT_EQ(FindX86References(file, *layout, [](uint64_t) { return false; }).status(),
            Status::kStopped);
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

// The reference rule stated plainly, a byte at a time: what the scan must find.
std::vector<X86Reference> ReferencesByTheRule(const Bytes& file, const PeSection& code,
                                              std::vector<uint32_t> absolute) {
  std::sort(absolute.begin(), absolute.end());
  std::vector<X86Reference> found;
  for (uint32_t field : absolute) {
    if (found.empty() || field >= found.back().Field() + 4) {
      found.push_back({field | X86Reference::kAbsoluteBit, LoadLe32(file.data() + field)});
    }
  }
  std::vector<bool> absoluteByte(file.size());
  for (const X86Reference& r : found) {
    for (uint32_t k = 0; k < 4; ++k) absoluteByte[r.Field() + k] = true;
  }
  const auto inAbsolute = [&](uint64_t from, uint64_t to) {  // any abs32 byte in [from, to)
    for (uint64_t at = from; at < to; ++at) {
      if (absoluteByte[at]) return true;
    }
    return false;
  };
  const uint64_t end = uint64_t(code.rawOffset) + code.extent;
  for (uint64_t pos = code.rawOffset; pos + 5 <= end;) {
    if (inAbsolute(pos, pos + 1)) {
      ++pos;
      continue;
    }
    uint64_t field = 0;
    if (file[pos] == 0xe8 || file[pos] == 0xe9) field = pos + 1;
    if (file[pos] == 0x0f && (file[pos + 1] & 0xf0) == 0x80) field = pos + 2;
    if (field != 0 && field + 4 <= end && !inAbsolute(pos, field + 4)) {
      const uint32_t value = LoadLe32(file.data() + field);
      const uint32_t target = uint32_t(code.rva + (field - code.rawOffset) + 4 + value);
      if (target >= code.rva && target - code.rva < code.extent) {
        found.push_back({uint32_t(field), value});
        pos = field + 4;
        continue;
      }
    }
    ++pos;
  }
  std::sort(found.begin(), found.end(),
            [](const X86Reference& a, const X86Reference& b) { return a.Field() < b.Field(); });
  return found;
}

bool SameReferences(std::span<const X86Reference> a, std::span<const X86Reference> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const X86Reference& x, const X86Reference& y) {
                      return x.fieldAndKind == y.fieldAndKind && x.value == y.value;
                    });
}

// The references a ReferenceScan hands out, asked for places further and further on (and once
// further back): each time a beginning of `expected` that holds every reference whose field
// begins before the place, and in the end all of them.
void ExpectTheScanToHandOutInOrder(const Bytes& file, const PeLayout& layout,
                                   const std::vector<X86Reference>& expected) {
  ASSERT_TRUE(ReferenceScan::Streams(layout));
  ReferenceScan scan(std::make_unique<MemoryReadFile>(file), layout);
  for (const uint64_t place :
       {uint64_t(0), uint64_t(5), uint64_t(4096), uint64_t(300001), uint64_t(299999),
        uint64_t(file.size() / 2 + 7), uint64_t(file.size()), ~uint64_t(0)}) {
    Result<std::span<const X86Reference>> known = scan.Until(place);
    ASSERT_TRUE(known.ok()) << place;
    ASSERT_LE(known->size(), expected.size()) << place;
    const size_t before =
        size_t(std::partition_point(expected.begin(), expected.end(),
                                    [&](const X86Reference& r) { return r.Field() < place; }) -
               expected.begin());
    EXPECT_GE(known->size(), before) << place;
    EXPECT_TRUE(SameReferences(*known, std::span(expected).first(known->size()))) << place;
  }
  Result<std::span<const X86Reference>> all = scan.Until(~uint64_t(0));
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(SameReferences(*all, expected));
}

// Code drawn from `alphabet` with the base relocation table in a section after it: two
// addresses on every page, some of them overlapping (the scan keeps the first of two that
// overlap). The scan reads it through a buffer of 256 KiB, so candidates and abs32 fields
// also lie across the buffer's edges.
void ExpectTheScanToFollowTheRule(const std::vector<uint8_t>& alphabet, size_t least) {
  constexpr uint32_t kCode = 700000, kCodeRva = 0x1000;
  std::mt19937 random(8);
  Bytes file(kCode);
  for (uint8_t& byte : file) byte = alphabet[random() % alphabet.size()];
  std::vector<uint32_t> absolute;
  Bytes table;
  for (uint32_t page = 0; page + 4096 <= kCode; page += 4096) {
    const uint16_t entries[] = {uint16_t(0x3000 | (random() % 4090)),
                                uint16_t(0x3000 | (random() % 4090))};
    for (uint32_t word : {kCodeRva + page, uint32_t(8 + 2 * std::size(entries))}) {
      for (int k = 0; k < 4; ++k) table.push_back(uint8_t(word >> (8 * k)));
    }
    for (uint16_t entry : entries) {
      table.push_back(uint8_t(entry));
      table.push_back(uint8_t(entry >> 8));
      absolute.push_back(page + (entry & 0xfffu));
    }
  }
  PeLayout layout;
  layout.sections.push_back({kCodeRva, 0, kCode, kCode, true});
  const uint32_t tableRva = kCodeRva + kCode + 0x1000;
  layout.sections.push_back(
      {tableRva, kCode, uint32_t(table.size()), uint32_t(table.size()), false});
  layout.relocationRva = tableRva;
  layout.relocationSize = uint32_t(table.size());
  file.insert(file.end(), table.begin(), table.end());
  MemoryReadFile read(file);
  Result<std::vector<X86Reference>> references = FindX86References(read, layout);
  ASSERT_TRUE(references.ok());
  const std::vector<X86Reference> expected =
      ReferencesByTheRule(file, layout.sections[0], absolute);
  ASSERT_GT(expected.size(), least);
  ASSERT_EQ(references->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ((*references)[i].fieldAndKind, expected[i].fieldAndKind) << i;
    ASSERT_EQ((*references)[i].value, expected[i].value) << i;
  }
  ExpectTheScanToHandOutInOrder(file, layout, expected);
}

TEST(X86Transform, TheScanFindsWhatTheRuleSays) {
  // Bytes that begin candidates everywhere, inside each other's fields, with short
  // displacements so that many count.
  ExpectTheScanToFollowTheRule({0xe8, 0xe8, 0xe9, 0x0f, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01},
                               700000 / 40);
  // Candidates far apart, at every place of the words the scan passes over eight bytes at a
  // time, among bytes one bit away from E8, E9 and 0F.
  const uint8_t kNearMisses[] = {0xea, 0xeb, 0x68, 0x69, 0xe0, 0x0e, 0x1f, 0x8f, 0x4f, 0x00};
  std::vector<uint8_t> sparse(45);
  for (size_t i = 0; i < sparse.size(); ++i) sparse[i] = kNearMisses[i % std::size(kNearMisses)];
  sparse[0] = 0xe8, sparse[1] = 0xe9, sparse[2] = 0x0f, sparse[3] = 0x80, sparse[4] = 0x85;
  ExpectTheScanToFollowTheRule(sparse, 500);
}

TEST(X86Transform, AScanOnItsOwnThreadHandsOutWhatTheScanFinds) {
  const Bytes image = LinkPeImage(MakeProgram(5, 80));
  Result<PeLayout> layout = LayoutOf(image);
  Result<std::vector<X86Reference>> references = ReferencesOf(image);
  ASSERT_TRUE(layout.ok() && references.ok());
  ASSERT_GT(references->size(), 100u);
  ExpectTheScanToHandOutInOrder(image, *layout, *references);
  // A scan no one waits for stops where it is when it goes.
  { ReferenceScan abandoned(std::make_unique<MemoryReadFile>(image), *layout); }
  // Sections that share bytes of the file are scanned before the delta instead.
  PeLayout shared = *layout;
  shared.sections.push_back(shared.sections.front());
  EXPECT_FALSE(ReferenceScan::Streams(shared));
}

TEST(X86Transform, AScanOnItsOwnThreadFailsAsTheScanDoesAndThePredictionWithIt) {
  // More calls than references may be: the scan stops, and so does the delta at the first
  // stretch it predicts.
  constexpr uint32_t kCodeRva = 0x1000;
  const uint8_t kCall[] = {0xe8, 0x00, 0x00, 0x00, 0x00};
  const size_t calls = kMaxX86References + 1;
  Bytes file(5 * calls + 5, 0x90);
  for (size_t i = 0; i < calls; ++i) std::copy_n(kCall, 5, file.data() + 5 * i);
  PeLayout layout;
  layout.sections.push_back({kCodeRva, 0, uint32_t(file.size()), uint32_t(file.size()), true});
  const X86Predictor predictor(
      layout, layout,
      std::make_unique<ReferenceScan>(std::make_unique<MemoryReadFile>(file), layout),
      {{0, 0, file.size()}});
  Bytes bytes(file.end() - 64, file.end());
  EXPECT_EQ(predictor.Filter(file.size() - 64, file.size() - 64, bytes), Status::kBadPatch);
  // A file shorter than its sections fails where the scan reads past its end.
  const Bytes tooShort(100);
  const X86Predictor unreadable(
      layout, layout,
      std::make_unique<ReferenceScan>(std::make_unique<MemoryReadFile>(tooShort), layout),
      {{0, 0, file.size()}});
  EXPECT_NE(unreadable.Filter(0, 0, bytes), Status::kOk);
}

// Reads of a file fail wherever they begin at or past `from`.
class UnreadableFrom final : public ReadFile {
 public:
  UnreadableFrom(const Bytes& bytes, uint64_t from) : bytes_(bytes), from_(from) {}
  uint64_t Size() const override { return bytes_.size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= from_) return Status::kIoError;
    MemoryReadFile file(bytes_);
    return file.ReadAt(offset, out);
  }

 private:
  const Bytes& bytes_;
  uint64_t from_;
};

TEST(X86Transform, AbsoluteAddressesAtTheEndsOfCodeAndFileAreHandedOutWithTheirValues) {
  // abs32 fields in the first and last bytes of the code and of a data section after it that
  // ends the file, the relocation table between them, one call inside the code.
  constexpr uint32_t kCodeRva = 0x1000, kCode = 4096, kData = 64;
  constexpr uint32_t kTableRva = 0x3000, kDataRva = 0x4000, kTable = 2 * 12;
  Bytes file(kCode, 0x90);
  const uint8_t kCall[] = {0xe8, 0x00, 0x00, 0x00, 0x00};
  std::copy_n(kCall, 5, file.data() + 100);
  for (const uint32_t page : {kCodeRva, kDataRva}) {
    const uint32_t last = page == kCodeRva ? kCode - 4 : kData - 4;
    for (const uint32_t word : {page, uint32_t(12)}) {
      for (int k = 0; k < 4; ++k) file.push_back(uint8_t(word >> (8 * k)));
    }
    for (const uint32_t entry : {0x3000u, 0x3000u | last}) {
      file.push_back(uint8_t(entry));
      file.push_back(uint8_t(entry >> 8));
    }
  }
  for (uint32_t i = 0; i < kData; ++i) file.push_back(uint8_t(0x40 + i));
  const auto put32 = [&file](size_t at, uint32_t value) {
    for (size_t k = 0; k < 4; ++k) file[at + k] = uint8_t(value >> (8 * k));
  };
  put32(0, 0x11223344);
  put32(kCode - 4, 0x55667788);
  PeLayout layout;
  layout.sections.push_back({kCodeRva, 0, kCode, kCode, true});
  layout.sections.push_back({kTableRva, kCode, kTable, kTable, false});
  layout.sections.push_back({kDataRva, kCode + kTable, kData, kData, false});
  layout.relocationRva = kTableRva;
  layout.relocationSize = kTable;
  const uint32_t dataStart = kCode + kTable, fileEnd = uint32_t(file.size());
  const uint32_t kAbs = X86Reference::kAbsoluteBit;
  std::vector<X86Reference> expected;
  for (const uint32_t field :
       {0u | kAbs, 101u, (kCode - 4) | kAbs, dataStart | kAbs, (fileEnd - 4) | kAbs}) {
    const uint32_t at = field & ~kAbs;
    expected.push_back({field, LoadLe32(file.data() + at)});
  }
  MemoryReadFile read(file);
  Result<std::vector<X86Reference>> references = FindX86References(read, layout);
  ASSERT_TRUE(references.ok());
  EXPECT_TRUE(SameReferences(*references, expected));
  ExpectTheScanToHandOutInOrder(file, layout, expected);
  // With the code's entries cleared (type 0), the data's values are the only reads that begin
  // in the data: where those fail, the scan fails, and never hands out the other references
  // as all of them.
  file[kCode + 8] = file[kCode + 9] = file[kCode + 10] = file[kCode + 11] = 0;
  const std::vector<X86Reference> dataOnly = {expected[1], expected[3], expected[4]};
  ExpectTheScanToHandOutInOrder(file, layout, dataOnly);
  ReferenceScan scan(std::make_unique<UnreadableFrom>(file, dataStart), layout);
  Result<std::span<const X86Reference>> all = scan.Until(~uint64_t(0));
  if (all.ok()) {
    EXPECT_TRUE(SameReferences(*all, dataOnly));
  } else {
    EXPECT_EQ(all.status(), Status::kIoError);
  }
}

TEST(X86Transform, RefusesARelocationTableWithMoreEntriesThanReferencesMayBe) {
  // Every entry names the same field: a crafted table whose entries alone would take more
  // memory than the references may. As many entries as references may be are one reference.
  constexpr uint32_t kCodeRva = 0x1000, kCode = 4096;
  for (const size_t entries : {kMaxX86References + 1, kMaxX86References}) {
    Bytes file(kCode, 0x90);
    const uint32_t tableSize = uint32_t(8 + 2 * entries);
    for (uint32_t word : {kCodeRva, tableSize}) {
      for (int k = 0; k < 4; ++k) file.push_back(uint8_t(word >> (8 * k)));
    }
    file.resize(file.size() + 2 * entries);
    for (size_t at = kCode + 8; at < file.size(); at += 2) file[at] = 0x10, file[at + 1] = 0x30;
    PeLayout layout;
    layout.sections.push_back({kCodeRva, 0, kCode, kCode, true});
    const uint32_t tableRva = kCodeRva + kCode;
    layout.sections.push_back({tableRva, kCode, tableSize, tableSize, false});
    layout.relocationRva = tableRva;
    layout.relocationSize = tableSize;
    MemoryReadFile read(file);
    Result<std::vector<X86Reference>> references = FindX86References(read, layout);
    if (entries > kMaxX86References) {
      EXPECT_EQ(references.status(), Status::kUnsupported);
    } else {
      ASSERT_TRUE(references.ok());
      ASSERT_EQ(references->size(), 1u);
      EXPECT_EQ(references->front().fieldAndKind, 0x10u | X86Reference::kAbsoluteBit);
    }
  }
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
  // Predicting as the references are found on a thread of their own: the same bytes.
  const X86Predictor streaming(
      *layout, *layout,
      std::make_unique<ReferenceScan>(std::make_unique<MemoryReadFile>(image), *layout),
      {{0, 0, half}, {half, half + 37, image.size() - half}});
  Bytes pieces(image.begin() + ptrdiff_t(half), image.end());
  for (size_t at = 0; at < pieces.size(); at += 4096) {
    const size_t take = std::min<size_t>(4096, pieces.size() - at);
    ASSERT_EQ(
        streaming.Filter(half + at, half + 37 + at, std::span<uint8_t>(pieces.data() + at, take)),
        Status::kOk);
  }
  EXPECT_EQ(pieces, whole);
}

// How far each old offset below `size` moves, by the rule stated plainly: with the longest
// stretch that covers it (ties: the lower old start, then the lower new start); an offset no
// stretch covers moves with the nearest covered offset below it, or stays without one.
std::vector<int64_t> ShiftsByTheRule(const std::vector<Equivalence>& stretches, uint64_t size) {
  std::vector<int64_t> shifts(size);
  int64_t carried = 0;
  for (uint64_t at = 0; at < size; ++at) {
    const Equivalence* best = nullptr;
    for (const Equivalence& e : stretches) {
      if (at < e.oldStart || at - e.oldStart >= e.length) continue;
      if (!best || e.length > best->length ||
          (e.length == best->length &&
           (e.oldStart < best->oldStart ||
            (e.oldStart == best->oldStart && e.newStart < best->newStart)))) {
        best = &e;
      }
    }
    if (best) carried = int64_t(best->newStart) - int64_t(best->oldStart);
    shifts[at] = carried;
  }
  return shifts;
}

std::vector<Equivalence> OverlappingStretches(std::mt19937& random, size_t count, uint64_t oldSize,
                                              uint64_t newSize) {
  std::vector<Equivalence> stretches;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t length = random() % 8 == 0 ? 0 : 1 + random() % 400;
    stretches.push_back({random() % oldSize, random() % newSize, length});
    const Equivalence last = stretches.back();
    if (random() % 10 == 0) stretches.push_back(last);  // the same stretch twice
    if (random() % 10 == 0) {                           // as long, from the same place, to another
      stretches.push_back({last.oldStart, random() % newSize, length});
    }
    if (random() % 10 == 0 && length > 1) {  // as long, overlapping it
      stretches.push_back(
          {last.oldStart + 1 + random() % (length - 1), random() % newSize, length});
    }
  }
  return stretches;
}

TEST(X86Transform, TheLongestStretchDecidesWhereAnOldOffsetMoves) {
  // Old offsets are addresses (one section from 0), so an abs32 reference to an offset shows
  // where the predictor moves it.
  constexpr uint64_t kOld = 4096, kNew = 3000;
  PeLayout oldLayout, newLayout;
  oldLayout.imageBase = newLayout.imageBase = testing::kSyntheticImageBase;
  oldLayout.sections.push_back({0, 0, uint32_t(kOld), uint32_t(kOld), true});
  newLayout.sections.push_back({0, 0, uint32_t(kOld + kNew), uint32_t(kOld + kNew), true});
  for (const uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    const std::vector<Equivalence> stretches = OverlappingStretches(random, 300, kOld - 200, kNew);
    const std::vector<int64_t> shifts = ShiftsByTheRule(stretches, kOld);
    const X86Predictor predictor(oldLayout, newLayout, std::vector<X86Reference>(), stretches);
    for (uint64_t at = 0; at < kOld; ++at) {
      const X86Reference reference{X86Reference::kAbsoluteBit, uint32_t(oldLayout.imageBase + at)};
      ASSERT_EQ(predictor.ProjectedTarget(reference),
                uint32_t(int64_t(reference.value) + shifts[at]))
          << "seed " << seed << " offset " << at;
    }
  }
}

TEST(X86Transform, PredictionsKeepTheLayoutsOwnAnswersWhereSectionsOverlap) {
  // The predictor remembers the last section it found; where sections overlap, the first in
  // the table that holds a place must still be the one that counts.
  PeLayout plainOld, plainNew;
  plainOld.imageBase = plainNew.imageBase = testing::kSyntheticImageBase;
  plainOld.sections = {{0x1000, 0x400, 0x4000, 0x4000, true},
                       {0x6000, 0x4400, 0x1000, 0x3000, false}};
  plainNew.sections = {{0x1000, 0x400, 0x4400, 0x4400, true},
                       {0x6400, 0x4800, 0x1000, 0x3000, false}};
  PeLayout overlappingOld = plainOld, overlappingNew = plainNew;
  // First in the table: inside the code in memory and in the file, mapped differently.
  overlappingOld.sections.insert(overlappingOld.sections.begin(),
                                 {0x3000, 0x1800, 0x800, 0x800, false});
  overlappingNew.sections.insert(overlappingNew.sections.begin(),
                                 {0x3200, 0x1a00, 0x800, 0x800, false});
  const struct {
    const char* what;
    const PeLayout &oldLayout, &newLayout;
  } kCases[] = {{"plain", plainOld, plainNew}, {"overlapping", overlappingOld, overlappingNew}};
  constexpr uint64_t kFile = 0x5400;
  constexpr uint64_t kShift = 16;  // where the whole old file is placed in the new one
  for (const auto& c : kCases) {
    std::mt19937 random(5);
    std::vector<X86Reference> references;
    for (uint64_t field = 0x400 + random() % 8; field + 4 <= kFile; field += 4 + random() % 6) {
      const bool absolute = random() % 2 == 0;
      const uint32_t target = 0x800 + uint32_t(random() % 0x9000);  // some beyond every section
      const uint32_t value = absolute ? c.oldLayout.imageBase + target
                                      : target - (c.oldLayout.RvaOfOffset(field).value_or(0) + 4);
      references.push_back({uint32_t(field) | (absolute ? X86Reference::kAbsoluteBit : 0), value});
    }
    const std::vector<Equivalence> stretches = OverlappingStretches(random, 120, kFile, kFile);
    const std::vector<int64_t> shifts = ShiftsByTheRule(stretches, kFile);
    // The value each reference would have at `newField`, through the layouts' own lookups.
    const auto expected = [&](const X86Reference& r, uint64_t newField) -> uint32_t {
      std::optional<uint32_t> target;
      const std::optional<uint32_t> fieldRva = c.oldLayout.RvaOfOffset(r.Field());
      if (r.Absolute() || fieldRva) {
        const uint32_t rva =
            r.Absolute() ? r.value - c.oldLayout.imageBase : *fieldRva + 4 + r.value;
        if (const std::optional<uint64_t> offset = c.oldLayout.OffsetOfRva(rva)) {
          target = c.newLayout.RvaOfOffset(uint64_t(int64_t(*offset) + shifts[*offset]));
        } else if (const std::optional<size_t> s = c.oldLayout.SectionOfRva(rva)) {
          target = rva - c.oldLayout.sections[*s].rva + c.newLayout.sections[*s].rva;
        }
      }
      if (!target) return r.value;
      if (r.Absolute()) return c.newLayout.imageBase + *target;
      const std::optional<uint32_t> newFieldRva = c.newLayout.RvaOfOffset(newField);
      return newFieldRva ? *target - (*newFieldRva + 4) : r.value;
    };
    const X86Predictor predictor(c.oldLayout, c.newLayout, references, stretches);
    Bytes bytes(kFile);
    for (const X86Reference& r : references) StoreLe32(bytes.data() + r.Field(), r.value);
    predictor.Predict(0, kShift, bytes);
    for (const X86Reference& r : references) {
      ASSERT_EQ(LoadLe32(bytes.data() + r.Field()), expected(r, r.Field() + kShift))
          << c.what << " field " << r.Field();
    }
  }
}

TEST(X86Transform, KeyBucketsNarrowSearchesToWhereTheAnswerIs) {
  std::mt19937_64 random(11);
  for (const uint64_t range : {uint64_t(0), uint64_t(100), uint64_t(1) << 20, uint64_t(1) << 40}) {
    for (const size_t count : {size_t(0), size_t(1), size_t(5000)}) {
      std::vector<uint64_t> keys(count);
      for (uint64_t& key : keys) key = range ? random() % range : 0;
      std::sort(keys.begin(), keys.end());
      const KeyBuckets buckets(keys, [](uint64_t key) { return key; });
      for (int probe = 0; probe < 3000; ++probe) {
        const uint64_t key = probe < 20 ? uint64_t(probe) : random() % (range + range / 8 + 2);
        const auto [first, last] = buckets.Around(key, keys.size());
        const size_t lower = size_t(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
        const size_t upper = size_t(std::upper_bound(keys.begin(), keys.end(), key) - keys.begin());
        ASSERT_LE(first, lower) << range << " " << count << " " << key;
        ASSERT_LE(upper, last) << range << " " << count << " " << key;
        ASSERT_LE(last, keys.size());
      }
    }
  }
}

}  // namespace
}  // namespace tilv2
