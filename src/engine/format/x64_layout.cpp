// Reading an x86-64 image's layout: PE32+ headers, or ELF64 program headers and the dynamic
// segment's relocation table.
#include "engine/format/x64_layout.h"

#include <algorithm>

#include "engine/format/pe_headers.h"

namespace tilv2 {
namespace {

// ParseElf64 sees no more of the file than this prefix, so a program header table that runs past
// it is refused even when the file holds it.
constexpr size_t kHeaderBytes = 4096;
// Keeps every accepted file offset and extent below 2^31, so they fit the 32-bit fields of
// PeSection.
constexpr uint64_t kMaxImageFile = uint64_t(1) << 31;
constexpr uint64_t kAddressRange = uint64_t(1) << 32;

constexpr uint16_t kElfExecutable = 2, kElfShared = 3;
constexpr uint16_t kElfMachineX64 = 62;
constexpr uint32_t kProgramLoad = 1, kProgramDynamic = 2;
constexpr uint32_t kSegmentExecute = 1;
constexpr size_t kProgramHeaderBytes = 56;
constexpr uint64_t kDynamicRela = 7, kDynamicRelaSize = 8, kDynamicRelaEntry = 9;
constexpr uint64_t kRelaEntryBytes = 24;

// The bytes of a section or segment the file backs: at most `size` from `offset`, clipped
// to the file.
uint64_t Extent(uint64_t offset, uint64_t size, uint64_t fileSize) {
  // The offset is tested first so that the subtraction cannot wrap. In a 1000-byte file, offset
  // 900 with size 300 gives 100, and offset 1000 gives 0.
  return offset >= fileSize ? 0 : std::min(size, fileSize - offset);
}

// A PE32+ image for AMD64, its headers read by the one reader of them (pe_headers.h).
Result<PeLayout> ParsePe32Plus(ReadFile& file, uint64_t fileSize) {
  PeProblem problem;
  Result<PeHeaders> headers = ReadPeHeaders(file, problem);
  if (!headers.ok()) return headers.status();
  Result<PeLayout> layout =
      PeLayoutOfHeaders(*headers, fileSize, kPeMachineAmd64, PeFormat::kPe32Plus);
  if (layout.ok()) layout->kind = ImageKind::kPe32Plus;
  return layout;
}

// DT_RELA and DT_RELASZ of the dynamic segment, as the layout's relocation table; none when
// the segment is not there, is cut short, or names entries of another size.
Status ReadElfDynamic(ReadFile& file, uint64_t offset, uint64_t size, uint64_t base,
                      PeLayout& layout) {
  const uint64_t fileSize = file.Size();
  size = std::min(Extent(offset, size, fileSize), kMaxElfDynamicBytes);
  // Entries are 16 bytes, a tag and a value, so a partial one at the end is dropped: 100 bytes are
  // read as 96.
  Bytes dynamic(size_t(size / 16 * 16));
  if (dynamic.empty()) return Status::kOk;
  if (Status s = file.ReadAt(offset, dynamic); s != Status::kOk) return s;
  // The entry size starts at the expected 24, so a segment that does not state one is accepted; a
  // tag that occurs twice keeps its last value.
  uint64_t rela = 0, relaSize = 0, entry = kRelaEntryBytes;
  for (size_t at = 0; at < dynamic.size(); at += 16) {
    const uint64_t tag = LoadLe64(&dynamic[at]), value = LoadLe64(&dynamic[at + 8]);
    if (tag == 0) break;  // DT_NULL
    if (tag == kDynamicRela) rela = value;
    if (tag == kDynamicRelaSize) relaSize = value;
    if (tag == kDynamicRelaEntry) entry = value;
  }
  // An unusable table is no error: the layout goes on without one. `rela < base` comes first
  // because the subtraction after it would wrap.
  if (entry != kRelaEntryBytes || rela < base || rela - base >= kAddressRange ||
      relaSize >= kAddressRange) {
    return Status::kOk;
  }
  layout.relocationRva = uint32_t(rela - base);
  layout.relocationSize = uint32_t(relaSize);
  return Status::kOk;
}

Result<PeLayout> ParseElf64(ReadFile& file, ByteView h, uint64_t fileSize) {
  if (h.size() < 64 || h[4] != 2 /* ELFCLASS64 */ || h[5] != 1 /* little-endian */) {
    return Status::kUnsupported;
  }
  const uint16_t type = LoadLe16(&h[16]);
  if ((type != kElfExecutable && type != kElfShared) || LoadLe16(&h[18]) != kElfMachineX64) {
    return Status::kUnsupported;
  }
  const uint64_t tableOffset = LoadLe64(&h[32]);
  const size_t entrySize = LoadLe16(&h[54]), count = LoadLe16(&h[56]);
  // Dividing the room left avoids a product or sum that could overflow: 4096 bytes with the table
  // at 64 and 56-byte entries have room for 72. The first test also rules out a zero divisor, the
  // second a wrapped subtraction.
  if (entrySize < kProgramHeaderBytes || tableOffset > h.size() ||
      (h.size() - tableOffset) / entrySize < count) {
    return Status::kUnsupported;
  }
  struct Segment {
    uint64_t offset, vaddr, fileSize, memorySize;
    bool executable;
  };
  std::vector<Segment> loads;
  // Only noted in the loop, since reading the segment needs the base, which is known once all
  // loadable segments have been seen.
  uint64_t dynamicOffset = 0, dynamicSize = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = &h[size_t(tableOffset) + entrySize * i];
    const uint32_t kind = LoadLe32(p);
    if (kind == kProgramDynamic) {
      dynamicOffset = LoadLe64(p + 8);
      dynamicSize = LoadLe64(p + 32);
    }
    if (kind != kProgramLoad) continue;
    if (loads.size() == kMaxPeSections) return Status::kUnsupported;
    loads.push_back({LoadLe64(p + 8), LoadLe64(p + 16), LoadLe64(p + 32), LoadLe64(p + 40),
                     (LoadLe32(p + 4) & kSegmentExecute) != 0});
  }
  if (loads.empty()) return Status::kUnsupported;
  // The lowest address is rounded down to its 4 KiB page: segments at 0x400040 and 0x401000 give
  // base 0x400000 and rvas 0x40 and 0x1000. No segment lies below the base, so `vaddr - base`
  // cannot wrap.
  uint64_t base = ~uint64_t(0);
  for (const Segment& segment : loads) base = std::min(base, segment.vaddr);
  base &= ~uint64_t(0xfff);
  PeLayout layout;
  layout.kind = ImageKind::kElf64;
  layout.imageBase = uint32_t(base);
  for (const Segment& segment : loads) {
    const uint64_t rva = segment.vaddr - base;
    // The size is checked before it is subtracted, and together the tests keep rva + memorySize
    // below 2^32, so the casts below lose nothing. A size of 0x1000 needs an rva below 0xFFFFF000.
    if (segment.offset >= kMaxImageFile || segment.memorySize >= kAddressRange ||
        rva >= kAddressRange - segment.memorySize) {
      return Status::kUnsupported;
    }
    // File bytes beyond the segment's memory size do not count; where memory is larger, as with
    // 0x200 file bytes for 0x1000 in memory, the extent stays 0x200.
    const uint64_t extent =
        Extent(segment.offset, std::min(segment.fileSize, segment.memorySize), fileSize);
    PeSection section;
    section.rva = uint32_t(rva);
    section.rawOffset = uint32_t(segment.offset);
    section.extent = uint32_t(extent);
    section.virtualSize = uint32_t(segment.memorySize);
    section.executable = segment.executable;
    layout.sections.push_back(section);
  }
  if (dynamicSize != 0) {
    // A failed read here fails the whole parse, unlike a table that is merely unusable.
    if (Status s = ReadElfDynamic(file, dynamicOffset, dynamicSize, base, layout);
        s != Status::kOk) {
      return s;
    }
  }
  return layout;
}

}  // namespace

Result<PeLayout> ParseX64Layout(ReadFile& file) {
  const uint64_t fileSize = file.Size();
  // The lower bound also makes the signature bytes tested below safe to index.
  if (fileSize < 0x40 || fileSize >= kMaxImageFile) return Status::kUnsupported;
  Bytes header(size_t(std::min<uint64_t>(fileSize, kHeaderBytes)));
  if (Status s = file.ReadAt(0, header); s != Status::kOk) return s;
  if (header[0] == 'M' && header[1] == 'Z') return ParsePe32Plus(file, fileSize);
  if (header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' && header[3] == 'F') {
    return ParseElf64(file, header, fileSize);
  }
  return Status::kUnsupported;
}

}  // namespace tilv2
