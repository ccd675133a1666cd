// The x64 transform: x86-64 layouts (PE32+ and ELF), the reference scan of 64-bit code and of
// 64-bit relocations, and predictions over them.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/format/control_records.h"
#include "engine/format/x64_layout.h"
#include "engine/rebuild/x64_references.h"
#include "engine/rebuild/x86_transform.h"
#include "engine/testing/synthetic_x64.h"

namespace tilv2 {
namespace {

using testing::LinkElf64Image;
using testing::LinkPe32PlusImage;
using testing::MakeProgram;

Result<PeLayout> LayoutOf(const Bytes& image) {
  MemoryReadFile file(image);
  return ParseX64Layout(file);
}

// Fails with the layout's own status when the image is refused, so a test that expects references
// needs only one check. On success the list is what X86Predictor takes together with the same
// layout.
Result<std::vector<X86Reference>> ReferencesOf(const Bytes& image) {
  MemoryReadFile file(image);
  Result<PeLayout> layout = ParseX64Layout(file);
  if (!layout.ok()) return layout.status();
  return FindX86References(file, *layout);
}

// Writes the low `width` bytes of the value, lowest first: 0xaff8 with width 2 becomes f8 af. The
// width may be at most 8, since a wider shift of a 64-bit value is undefined, and the caller keeps
// at + width within the bytes.
void Put(Bytes& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t k = 0; k < width; ++k) bytes[at + k] = uint8_t(value >> (8 * k));
}

struct Counts {
  size_t relative = 0, absolute = 0;
};
// Besides counting, checks what the predictor relies on in a reference list. A broken rule is
// reported without stopping, so the counts still cover the whole list.
Counts CountOf(const std::vector<X86Reference>& references, const Bytes& image) {
  Counts counts;
  for (size_t i = 0; i < references.size(); ++i) {
    const X86Reference& reference = references[i];
    // Ascending fields at least 4 bytes apart: the predictor finds its first reference by binary
    // search on the field, and two overlapping fields would overwrite each other's predicted
    // bytes.
    if (i > 0) {
      EXPECT_GE(reference.Field(), references[i - 1].Field() + 4);
    }
    // The predictor works from the stored value and leaves the bytes alone when its prediction
    // equals it, so the value must be what the file holds at the field.
    EXPECT_EQ(reference.value, LoadLe32(image.data() + reference.Field()));
    reference.Absolute() ? ++counts.absolute : ++counts.relative;
  }
  return counts;
}

TEST(X64Transform, ParsesTheLayoutsOfPe32PlusAndElfImages) {
  const testing::SyntheticProgram program = MakeProgram(1, 40);
  Result<PeLayout> pe = LayoutOf(LinkPe32PlusImage(program));
  ASSERT_TRUE(pe.ok());
  EXPECT_EQ(pe->kind, ImageKind::kPe32Plus);
  // The layout keeps 32 bits of the base, the half that the 4-byte absolute references are taken
  // against.
  EXPECT_EQ(pe->imageBase, uint32_t(testing::kSyntheticPe32PlusBase));
  ASSERT_EQ(pe->sections.size(), 3u);
  EXPECT_TRUE(pe->sections[0].executable);
  EXPECT_FALSE(pe->sections[1].executable);
  EXPECT_EQ(pe->relocationRva, pe->sections[2].rva);

  const Bytes elfImage = LinkElf64Image(program);
  Result<PeLayout> elf = LayoutOf(elfImage);
  ASSERT_TRUE(elf.ok());
  EXPECT_EQ(elf->kind, ImageKind::kElf64);
  EXPECT_EQ(elf->imageBase, 0u);
  ASSERT_EQ(elf->sections.size(), 3u);  // the loadable segments
  EXPECT_FALSE(elf->sections[0].executable);
  EXPECT_TRUE(elf->sections[1].executable);
  const testing::SyntheticElfPlaces places = testing::ElfPlacesOf(program);
  EXPECT_EQ(elf->relocationRva, places.rela);
  // A RELA entry is 24 bytes, three 8-byte fields (offset, info, addend), and the image has one
  // entry for each pointer.
  EXPECT_EQ(elf->relocationSize, 24 * program.pointers.size());
  // An executable linked at 4 MiB: addresses are taken against its lowest page.
  Bytes linked = elfImage;
  Put(linked, 16, 2, 2);  // ET_EXEC
  // The program headers follow the 64-byte ELF header, 56 bytes each, with p_vaddr at 16. All four
  // move, the three loadable segments and the dynamic one, so the image stays consistent apart
  // from the addresses held inside its segments.
  for (size_t i = 0; i < 4; ++i)
    Put(linked, 64 + 56 * i + 16, LoadLe64(&linked[64 + 56 * i + 16]) + 0x400000, 8);
  Result<PeLayout> exec = LayoutOf(linked);
  ASSERT_TRUE(exec.ok());
  EXPECT_EQ(exec->imageBase, 0x400000u);
  // Relative to the new base nothing moved: 0x400000 was added to each segment address and the
  // base taken away again.
  EXPECT_EQ(exec->sections[1].rva, elf->sections[1].rva);
  EXPECT_EQ(exec->relocationRva, 0u) << "DT_RELA still names the unmoved address";
}

TEST(X64Transform, RefusesWhatIsNotAnX64Image) {
  const testing::SyntheticProgram program = MakeProgram(2, 10);
  const Bytes pe = LinkPe32PlusImage(program), elf = LinkElf64Image(program);
  // The field at 0x3c gives the place of the PE signature. From there the machine is at 4, the
  // section count at 6, the optional header's size at 20 and the optional header itself at 24;
  // with its 0xf0 bytes, the section table begins at 24 + 0xf0.
  const uint32_t at = LoadLe32(pe.data() + 0x3c);
  // Each row overwrites a few bytes of a good image, so the refusal comes from that one change.
  // Bytes are in file order: 00 10 at 20 is an optional header of 0x1000 bytes, which pushes the
  // section table past 4 KiB, and ff 00 at 56 in the ELF header is 255 program headers, which
  // would end at 64 + 255 * 56 = 14344. In the ELF rows, 64 + 56 is the second program header,
  // with its file offset at 8 and its address at 16.
  const struct {
    const char* what;
    const Bytes& image;
    size_t at;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"machine i386", pe, at + 4, {0x4c, 0x01}},
      {"PE32 optional header", pe, at + 24, {0x0b, 0x01}},
      {"no sections", pe, at + 6, {0, 0}},
      {"200 sections", pe, at + 6, {200, 0}},
      {"section table beyond 4 KiB", pe, at + 20, {0x00, 0x10}},
      {"headers beyond 4 KiB", pe, 0x3c, {0x00, 0x20, 0, 0}},
      {"section beyond 4 GiB", pe, at + 24 + 0xf0 + 12, {0x00, 0xff, 0xff, 0xff}},
      {"ELF32", elf, 4, {1}},
      {"big-endian ELF", elf, 5, {2}},
      {"machine i386 (ELF)", elf, 18, {3, 0}},
      {"relocatable object", elf, 16, {1, 0}},
      {"program headers beyond 4 KiB", elf, 32, {0x00, 0x10, 0, 0}},
      {"program headers past the header's end", elf, 56, {0xff, 0x00}},
      {"short program header entries", elf, 54, {40, 0}},
      {"segment beyond 4 GiB", elf, 64 + 56 + 16 + 4, {1}},
      {"segment offset beyond 2 GiB", elf, 64 + 56 + 8, {0, 0, 0, 0x80}},
      {"no loadable segment", elf, 64, {4}},
  };
  for (const auto& c : kCases) {
    Bytes broken = c.image;
    // Only the last row matches. Its single write would leave two loadable segments in place, so
    // the type of all three is changed; the low byte is enough, as the type is a small
    // little-endian number.
    if (c.bytes.size() == 1 && c.at == 64) {
      for (size_t i = 0; i < 3; ++i) broken[64 + 56 * i] = 4;  // every PT_LOAD a PT_NOTE
    } else {
      std::copy(c.bytes.begin(), c.bytes.end(), broken.begin() + ptrdiff_t(c.at));
    }
    EXPECT_EQ(LayoutOf(broken).status(), Status::kUnsupported) << c.what;
  }
  for (const Bytes* image : {&pe, &elf}) {
    // 0x3f is one byte short of the 64-byte header that both formats begin with. For ELF, 0x90
    // ends inside the second program header (120 to 176) and 200 inside the third (176 to 232).
    for (size_t size : {size_t(0), size_t(0x3f), size_t(0x90), size_t(200)}) {
      EXPECT_EQ(LayoutOf(Bytes(image->begin(), image->begin() + ptrdiff_t(size))).status(),
                Status::kUnsupported)
          << size;
    }
  }
  // The 32-bit reader does not take them either: each transform has its images.
  MemoryReadFile file(pe);
  EXPECT_EQ(ParsePeLayout(file).status(), Status::kUnsupported);
}

TEST(X64Transform, CandidatesOf64BitCode) {
  // Every row has kX64CandidateBytes bytes, so no result depends on a short read. In the
  // RIP-relative rows the ModRM byte has mod 00 and r/m 101, whatever its middle three bits: 0x0d
  // is 00 001 101 and 0x25 is 00 100 101, while 0x45 is 01 000 101 and takes its address from rbp.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    unsigned fieldAt;
    bool code;
  } kCases[] = {
      {"call", {0xe8, 1, 2, 3, 4, 0, 0}, 1, true},
      {"jmp", {0xe9, 1, 2, 3, 4, 0, 0}, 1, true},
      {"jne", {0x0f, 0x85, 1, 2, 3, 4, 0}, 2, true},
      {"mov rax, [rip+d] after its REX", {0x8b, 0x05, 1, 2, 3, 4, 0}, 2, false},
      {"lea rcx, [rip+d]", {0x8d, 0x0d, 1, 2, 3, 4, 0}, 2, false},
      {"call [rip+d]", {0xff, 0x15, 1, 2, 3, 4, 0}, 2, false},
      {"jmp [rip+d]", {0xff, 0x25, 1, 2, 3, 4, 0}, 2, false},
      {"cmp [rip+d], eax", {0x39, 0x05, 1, 2, 3, 4, 0}, 2, false},
      {"movsd xmm0, [rip+d]", {0x0f, 0x10, 0x05, 1, 2, 3, 4}, 3, false},
      {"movzx eax, byte [rip+d]", {0x0f, 0xb6, 0x05, 1, 2, 3, 4}, 3, false},
      {"mov eax, [rbp+8]: not RIP-relative", {0x8b, 0x45, 0x08, 0, 0, 0, 0}, 0, false},
      {"mov eax, [rax]: mod 00, another r/m", {0x8b, 0x00, 0, 0, 0, 0, 0}, 0, false},
      {"mov dword [rip+d], imm32: an immediate follows", {0xc7, 0x05, 1, 2, 3, 4, 5}, 0, false},
      {"REX byte itself", {0x48, 0x8b, 0x05, 1, 2, 3, 4}, 0, false},
      {"0F with a ModRM of another form", {0x0f, 0x10, 0x45, 1, 2, 3, 4}, 0, false},
      {"two-byte opcode not listed", {0x0f, 0x05, 0x05, 1, 2, 3, 4}, 0, false},
  };
  for (const auto& c : kCases) {
    const CodeCandidate candidate = X64CandidateAt(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(candidate.fieldAt, c.fieldAt) << c.what;
    // With fieldAt 0 there is no candidate, and the kind of target means nothing.
    if (c.fieldAt != 0) {
      EXPECT_EQ(candidate.code, c.code) << c.what;
    }
    // Nothing before a candidate is passed over; a byte that begins none is.
    const size_t skipped = X64BytesBeginningNoCandidate(c.bytes.data(), c.bytes.size());
    // Rows without a candidate are held to no count: the skip may stop early, which costs only a
    // closer look by X64CandidateAt, but it must not pass a candidate, as that reference would be
    // lost.
    if (c.fieldAt != 0) {
      EXPECT_EQ(skipped, 0u) << c.what;
    }
  }
  // 50 and 90 begin nothing, 8b is followed by a ModRM that is not RIP-relative, and 45 and 48 are
  // prefixes, so five bytes are passed. At 0F the two bytes looked at do not include the ModRM, so
  // the skip cannot rule a candidate out.
  const uint8_t none[] = {0x50, 0x90, 0x8b, 0x45, 0x48, 0x0f, 0x10};
  EXPECT_EQ(X64BytesBeginningNoCandidate(none, sizeof none), 5u) << "stops at 0F";
  // 8b could begin a RIP-relative mov whose ModRM is in the next chunk; passing over it would lose
  // a reference that straddles the two.
  const uint8_t last[] = {0x50, 0x8b};
  EXPECT_EQ(X64BytesBeginningNoCandidate(last, sizeof last), 1u) << "the last byte is kept";
}

TEST(X64Transform, FindsBranchesRipRelativeOperandsAndRelocatedAddresses) {
  const testing::SyntheticProgram program = MakeProgram(3, 60);
  // The same count serves both formats, since the functions are the same and only the container
  // around them differs. The counts are compared for equality, so a chance match in the code fails
  // the test as a missed reference does.
  const size_t code = testing::SyntheticX64CodeReferences(program);
  for (const bool elf : {false, true}) {
    const Bytes image = elf ? LinkElf64Image(program) : LinkPe32PlusImage(program);
    Result<std::vector<X86Reference>> references = ReferencesOf(image);
    ASSERT_TRUE(references.ok()) << elf;
    const Counts counts = CountOf(*references, image);
    EXPECT_EQ(counts.relative, code) << elf;
    // PE32+: one DIR64 entry per slot; ELF: each RELATIVE entry's offset and addend, and the
    // slot it relocates.
    EXPECT_EQ(counts.absolute, (elf ? 3 : 1) * program.pointers.size()) << elf;
  }
}

TEST(X64Transform, AStaticExecutablesPointersAreTheValuesThatNameItsPlaces) {
  // No relocation table lists them: the aligned values of its data that name a place of the
  // image are taken for its absolute addresses, and nothing else of the data.
  const testing::SyntheticProgram program = MakeProgram(8, 60);
  Bytes image = LinkElf64Image(program, testing::ElfKind::kStaticExecutable);
  Result<PeLayout> layout = LayoutOf(image);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout->imageBase, testing::kSyntheticElfExecutableBase);
  // With no table and a base of at least 64 KiB, the scan turns to the values of the segments that
  // are not executable.
  EXPECT_EQ(layout->relocationSize, 0u);
  const size_t code = testing::SyntheticX64CodeReferences(program);
  const size_t slots = program.pointers.size();
  Result<std::vector<X86Reference>> references = ReferencesOf(image);
  ASSERT_TRUE(references.ok());
  Counts counts = CountOf(*references, image);
  EXPECT_EQ(counts.relative, code);
  // The slots, and the program headers' addresses (p_vaddr and p_paddr of each of the four).
  constexpr size_t kHeaderAddresses = 8;
  EXPECT_EQ(counts.absolute, slots + kHeaderAddresses);
  // Values that name no place: below the base, past the image, beyond 4 GiB; and one unaligned.
  const size_t table = layout->sections[2].rawOffset;
  // The last value has a low half, 0x401000, that does name a place: it is refused only if all 64
  // bits are compared.
  const uint64_t kNoPlaces[] = {0x3ff000, 0x400000 + 0x100000, uint64_t(1) << 32 | 0x401000};
  for (size_t i = 0; i < 3; ++i) Put(image, table + 8 * i, kNoPlaces[i], 8);
  Put(image, table + 8 * 3, 0, 8);
  // The write covers the upper half of slot 3 and the lower half of slot 4. Slot 3 then reads as
  // 0x401000 shifted up by 32 bits and slot 4 as 0, so neither names a place; with the three
  // values above, five slots are lost.
  Put(image, table + 8 * 3 + 4, 0x401000, 8);  // straddles two slots (and clears the next)
  references = ReferencesOf(image);
  ASSERT_TRUE(references.ok());
  counts = CountOf(*references, image);
  EXPECT_EQ(counts.relative, code);
  EXPECT_EQ(counts.absolute, slots - 5 + kHeaderAddresses);
  // A shared object (linked at 0) without relocations: its small values are no addresses.
  Bytes shared = LinkElf64Image(program);
  // Clears the type of the fourth program header. The relocation entries are still in the file,
  // but nothing leads to them any more, and a base of 0 keeps the scan from guessing by value.
  Put(shared, testing::ElfPlacesOf(program).programHeaders + 3 * 56, 0, 4);  // no PT_DYNAMIC
  references = ReferencesOf(shared);
  ASSERT_TRUE(references.ok());
  EXPECT_EQ(CountOf(*references, shared).absolute, 0u);
}

TEST(X64Transform, RelocationTablesThatRunOutOrPointAwayAreIgnored) {
  // Crafted tables: the layout still reads and the code's references are still found; the
  // table gives what lies within it and within the image, and nothing is read beyond them
  // (the sanitizers see every read).
  const testing::SyntheticProgram program = MakeProgram(4, 30);
  const size_t code = testing::SyntheticX64CodeReferences(program);
  const size_t slots = program.pointers.size();
  const Bytes pe = LinkPe32PlusImage(program), elf = LinkElf64Image(program);
  const testing::SyntheticElfPlaces places = testing::ElfPlacesOf(program);
  const uint32_t optional = LoadLe32(pe.data() + 0x3c) + 24;
  // In a PE32+ optional header the data directories begin at 112, 8 bytes each (address, then
  // size), and the base relocation table is number 5, so its size is at 112 + 40 + 4.
  const size_t relocationDirectory = optional + 112 + 5 * 8;
  // The third section header's file offset field, at 20 of its 40 bytes. The table there begins
  // with an 8-byte block head (page, block size), and its 2-byte entries follow: type in the top 4
  // bits, place in the page in the low 12.
  const uint32_t relocRaw = LoadLe32(&pe[optional + 0xf0 + 2 * 40 + 20]);
  // `absolute` is what must remain. A table that cannot be located or walked gives 0. In PE,
  // 0xaff8 is a DIR64 entry at 0xff8 of its page and costs one reference. In ELF, an entry of
  // another type or one cut short costs all three of its references, but a bad offset or addend
  // costs only the relocated field, since the entry's own two fields still lie in the image.
  // Dynamic entries are 16 bytes with the value at 8; four of them fill their segment, so an
  // offset 4 bytes before its end leaves no room for an 8-byte field.
  const struct {
    const char* what;
    bool elf;
    size_t at, width;
    uint64_t value;
    size_t absolute;
  } kCases[] = {
      {"PE: table size beyond its section", false, relocationDirectory + 4, 4, 0x10000, 0},
      {"PE: table beyond 4 GiB", false, relocationDirectory, 4, 0xfffffff0u, 0},
      {"PE: block longer than the table", false, relocRaw + 4, 4, 0x1000, 0},
      {"PE: block shorter than its head", false, relocRaw + 4, 4, 4, 0},
      {"PE: entry beyond the section's extent", false, relocRaw + 8, 2, 0xaff8, slots - 1},
      {"PE: entry of another type", false, relocRaw + 8, 2, 0x3000, slots - 1},
      {"ELF: RELASZ beyond the segment", true, places.dynamic + 16 + 8, 8, 1u << 20, 0},
      {"ELF: RELA before the base", true, places.dynamic + 8, 8, 1u << 31, 0},
      {"ELF: RELA beyond 4 GiB", true, places.dynamic + 8, 8, uint64_t(1) << 40, 0},
      {"ELF: entries of another size", true, places.dynamic + 32 + 8, 8, 16, 0},
      {"ELF: RELASZ cut inside an entry", true, places.dynamic + 16 + 8, 8, 24 * slots - 1,
       3 * (slots - 1)},
      {"ELF: entry of another type", true, places.rela + 8, 8, 1, 3 * (slots - 1)},
      {"ELF: offset beyond the image", true, places.rela, 8, uint64_t(1) << 33, 3 * slots - 1},
      {"ELF: offset in the last bytes of a segment", true, places.rela, 8,
       places.dynamic + 4 * 16 - 4, 3 * slots - 1},
      {"ELF: addend not held in the field", true, places.rela + 16, 8, 12345, 3 * slots - 1},
      {"ELF: dynamic segment beyond the file", true, 64 + 3 * 56 + 8, 8, 1u << 30, 0},
  };
  for (const auto& c : kCases) {
    Bytes broken = c.elf ? elf : pe;
    Put(broken, c.at, c.value, c.width);
    Result<std::vector<X86Reference>> references = ReferencesOf(broken);
    ASSERT_TRUE(references.ok()) << c.what;
    const Counts counts = CountOf(*references, broken);
    // A damaged table must not cost a reference of the code, which is found without it.
    EXPECT_EQ(counts.relative, code) << c.what;
    EXPECT_EQ(counts.absolute, c.absolute) << c.what;
  }
}

TEST(X64Transform, PredictionCarriesEveryReferenceAcrossAnInsertedFunction) {
  // The old image's references, predicted through the stretches before and after an inserted
  // function and the moved data, read as the new image's: the transform's whole point.
  const testing::SyntheticProgram program = MakeProgram(5, 200);
  const testing::SyntheticProgram inserted = testing::WithInsertedFunction(program, 100, 6);
  const testing::SyntheticFunction& added = inserted.functions[100];
  // The length of the added function, by the same sum as in the loop that finds insertAt; the two
  // must stay alike, or the second stretch no longer lines up with the new image.
  const uint64_t grown =
      added.filler.size() + added.calls.size() * testing::kSyntheticX64CallBytes + 5;
  for (const bool elf : {false, true}) {
    const auto link = [elf](const testing::SyntheticProgram& p) {
      return elf ? LinkElf64Image(p) : LinkPe32PlusImage(p);
    };
    const Bytes old = link(program), next = link(inserted);
    Result<PeLayout> oldLayout = LayoutOf(old), newLayout = LayoutOf(next);
    Result<std::vector<X86Reference>> oldReferences = ReferencesOf(old);
    ASSERT_TRUE(oldLayout.ok() && newLayout.ok() && oldReferences.ok());
    // The ELF image has a segment that is not executable before its code, so code and data are one
    // index further on than in PE32+.
    const size_t text = elf ? 1 : 0, data = elf ? 2 : 1;
    const uint64_t textStart = oldLayout->sections[text].rawOffset;
    const uint64_t textEnd = textStart + oldLayout->sections[text].extent;
    // The inserted function begins where the first function after it used to.
    uint64_t insertAt = textStart;
    for (size_t f = 0; f < 100; ++f) {
      insertAt += program.functions[f].filler.size() +
                  program.functions[f].calls.size() * testing::kSyntheticX64CallBytes + 5;
    }
    const uint64_t oldData = oldLayout->sections[data].rawOffset;
    const uint64_t newData = newLayout->sections[data].rawOffset;
    // Old start, new start, length. A call from the first stretch into the second must grow by
    // `grown`, one in the other direction must shrink by it, and one that stays within a stretch
    // keeps its value. Code that names data changes by the difference of the two stretches'
    // shifts.
    const std::vector<Equivalence> equivalences = {{0, 0, insertAt},
                                                   {insertAt, insertAt + grown, textEnd - insertAt},
                                                   {oldData, newData, old.size() - oldData}};
    X86Predictor predictor(*oldLayout, *newLayout, *oldReferences, equivalences);
    size_t predicted = 0, wrong = 0;
    for (const Equivalence& e : equivalences) {
      // A copy, because Predict rewrites the bytes in place and the old image is needed for the
      // next stretch.
      Bytes bytes(old.begin() + ptrdiff_t(e.oldStart),
                  old.begin() + ptrdiff_t(e.oldStart + e.length));
      predictor.Predict(e.oldStart, e.newStart, bytes);
      for (const X86Reference& r : *oldReferences) {
        // A field cut by the edge of a stretch cannot be compared whole. The count after the loops
        // shows that none was left out this way.
        if (r.Field() < e.oldStart || r.Field() + 4 > e.oldStart + e.length) continue;
        const uint64_t at = r.Field() - e.oldStart;
        ++predicted;
        wrong += LoadLe32(bytes.data() + at) != LoadLe32(next.data() + e.newStart + at);
      }
    }
    // Without this, stretches that missed references would pass with nothing wrong. The stretches
    // do not overlap in the old image, so no reference is counted twice.
    EXPECT_EQ(predicted, oldReferences->size()) << elf;
    EXPECT_EQ(wrong, 0u) << elf;
  }
}

TEST(X64Transform, TheScanOnItsOwnThreadFindsWhatTheScanFinds) {
  for (const bool elf : {false, true}) {
    const testing::SyntheticProgram program = MakeProgram(7, 3000);
    const Bytes image = elf ? LinkElf64Image(program) : LinkPe32PlusImage(program);
    Result<PeLayout> layout = LayoutOf(image);
    Result<std::vector<X86Reference>> direct = ReferencesOf(image);
    ASSERT_TRUE(layout.ok() && direct.ok());
    // The scan owns a reader of its own, so its thread shares none with the direct scan.
    ReferenceScan scan(std::make_unique<MemoryReadFile>(image), *layout);
    // The largest position lies past every field, so this waits for the end of the scan and gives
    // the whole list.
    Result<std::span<const X86Reference>> all = scan.Until(~uint64_t(0));
    ASSERT_TRUE(all.ok());
    // Stops the test on a difference, as the loop reads both lists up to the size of one.
    ASSERT_EQ(all->size(), direct->size()) << elf;
    for (size_t i = 0; i < all->size(); ++i) {
      // The field's offset and its kind are held together, so one comparison covers both.
      EXPECT_EQ((*all)[i].fieldAndKind, (*direct)[i].fieldAndKind);
      EXPECT_EQ((*all)[i].value, (*direct)[i].value);
    }
  }
}

TEST(X64Transform, TheX64TransformTakesItsOwnCaps) {
  // A layout's default kind gets the cap of the 32-bit transform.
  PeLayout pe32, pe32Plus;
  pe32Plus.kind = ImageKind::kPe32Plus;
  EXPECT_EQ(MaxEquivalences(pe32), kMaxEquivalences);
  EXPECT_EQ(MaxEquivalences(pe32Plus), kMaxX64Equivalences);
  EXPECT_EQ(MaxControlSize(CodeTransform::kX64), kMaxX64ControlSize);
  // Equivalences past the cap refuse the control stream as the applier would.
  Bytes control;
  // Each record moves nowhere, adds one byte and copies none, so each gives a stretch of its own.
  // They continue one another, but reading the control stream does not merge them; that happens
  // later, in the predictor.
  const std::vector<ControlRecord> records(kMaxEquivalences + 1, ControlRecord{0, 1, 0});
  AppendControlRecords(control, records);
  // One byte per record makes both files exactly long enough: no record runs past an end, which
  // would give kBadPatch, and only the count can refuse the stream.
  const uint64_t size = records.size();
  EXPECT_EQ(EquivalencesOfControl(control, size, size).status(), Status::kUnsupported);
  // The same stream under the larger cap: the record that was one too many is now read like the
  // others.
  Result<std::vector<Equivalence>> read =
      EquivalencesOfControl(control, size, size, kMaxX64Equivalences);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), records.size());
}

}  // namespace
}  // namespace tilv2
