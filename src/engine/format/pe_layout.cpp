// A PE32 image's layout from its headers (pe_headers.h), and the layout's form in a patch.
#include "engine/format/pe_layout.h"

#include <algorithm>

namespace tilv2 {
namespace {

// The headers and the section table of an image the transform takes lie in its first 4096
// bytes, as a linker lays them out.
constexpr uint64_t kHeaderBytes = 4096;
// Either flag is enough to count as code: 0x60000020 has both, 0x40000040 has neither.
constexpr uint32_t kCodeFlags = 0x20000000u /* MEM_EXECUTE */ | 0x20u /* CNT_CODE */;

}  // namespace

// Compares each pair once, which is quadratic in the number of sections: 96 of them make 4560
// pairs.
bool SectionsDisjoint(const PeLayout& layout, PeSpan span) {
  for (size_t i = 0; i < layout.sections.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const PeSection &a = layout.sections[i], &b = layout.sections[j];
      const uint64_t aStart = PeSpanStart(a, span), bStart = PeSpanStart(b, span);
      const uint64_t aSize = PeSpanSize(a, span), bSize = PeSpanSize(b, span);
      // The ranges are half-open, so a section that starts where another ends does not overlap it.
      // Empty ones hold no place and are skipped. The sums are 64-bit and cannot wrap.
      if (aSize && bSize && aStart < bStart + bSize && bStart < aStart + aSize) return false;
    }
  }
  return true;
}

// The layout's own lookups: a finder that always walks the table.
std::optional<uint32_t> PeLayout::RvaOfOffset(uint64_t offset) const {
  // Passing the flags also spares a single lookup the three pairwise checks that the other
  // constructor runs.
  return SectionFinder(*this, false, false, false).RvaOfOffset(offset);
}

// Searches only the bytes backed by the file. With rva 0x3000, extent 0x200 and virtual size
// 0x1000, address 0x3200 has no offset, though SectionOfRva still finds its section.
std::optional<uint64_t> PeLayout::OffsetOfRva(uint32_t rva) const {
  return SectionFinder(*this, false, false, false).OffsetOfRva(rva);
}

std::optional<size_t> PeLayout::SectionOfRva(uint32_t rva) const {
  return SectionFinder(*this, false, false, false).SectionOfRva(rva);
}

Result<PeLayout> ParsePeLayout(ReadFile& file) {
  const uint64_t fileSize = file.Size();
  if (fileSize < 0x40 || fileSize >= (uint64_t(1) << 31)) return Status::kUnsupported;
  // Not passed on: callers get only the status, which still separates an unsupported file from a
  // failed read.
  PeProblem problem;
  Result<PeHeaders> headers = ReadPeHeaders(file, problem);
  if (!headers.ok()) return headers.status();
  return PeLayoutOfHeaders(*headers, fileSize, kPeMachineI386, PeFormat::kPe32);
}

Result<PeLayout> PeLayoutOfHeaders(const PeHeaders& headers, uint64_t fileSize, uint16_t machine,
                                   PeFormat format) {
  if (headers.machine != machine || headers.format != format || headers.sections.empty() ||
      headers.sections.size() > kMaxPeSections ||
      headers.SectionTableEnd() > std::min<uint64_t>(fileSize, kHeaderBytes)) {
    return Status::kUnsupported;
  }
  PeLayout layout;
  // Keeps the low half of a 64-bit base: 0x140000000 becomes 0x40000000.
  layout.imageBase = uint32_t(headers.imageBase);
  const PeDirectory relocations = headers.Directory(kPeRelocationDirectory);
  layout.relocationRva = relocations.address;
  layout.relocationSize = relocations.size;
  for (const PeSectionHeader& header : headers.sections) {
    PeSection section;
    section.virtualSize = header.virtualSize;
    section.rva = header.virtualAddress;
    section.rawOffset = header.rawOffset;
    section.executable = (header.characteristics & kCodeFlags) != 0;
    const uint32_t rawSize = header.rawSize;
    // A virtual size of zero leaves the raw size to decide; otherwise raw 0x1400 with virtual
    // 0x1234 gives 0x1234.
    uint64_t extent = section.virtualSize ? std::min(rawSize, section.virtualSize) : rawSize;
    if (section.rawOffset >= fileSize) extent = 0;
    // Cuts the extent at the end of the file: offset 0x1800 in a file of 0x1900 bytes leaves at
    // most 0x100. The inner minimum keeps the subtraction from wrapping when the offset is past
    // the end.
    extent = std::min<uint64_t>(extent, fileSize - std::min<uint64_t>(fileSize, section.rawOffset));
    // Keeps the section's end below 2^32, so that an address computed inside it fits in 32 bits.
    if (uint64_t(section.rva) + std::max<uint64_t>(extent, section.virtualSize) >= (1ull << 32)) {
      return Status::kUnsupported;
    }
    section.extent = uint32_t(extent);
    layout.sections.push_back(section);
  }
  return layout;
}

// The order of the fields is the format, and ReadPeLayout must follow it. The executable flags and
// the relocation table are not written, so a layout read back has their defaults.
void WritePeLayout(const PeLayout& layout, Bytes& out) {
  ByteWriter writer(out);
  writer.WriteVarint(layout.imageBase);
  writer.WriteVarint(layout.sections.size());
  for (const PeSection& section : layout.sections) {
    writer.WriteVarint(section.rva);
    writer.WriteVarint(section.rawOffset);
    writer.WriteVarint(section.extent);
    writer.WriteVarint(section.virtualSize);
  }
}

bool ReadPeLayout(ByteReader& reader, PeLayout& layout) {
  // Parsing works on copies of the reader and the layout, so a failure halfway leaves both of the
  // caller's objects as they were.
  ByteReader local = reader;
  PeLayout parsed;
  uint64_t base = 0, count = 0;
  if (!local.ReadVarint(base) || base > UINT32_MAX || !local.ReadVarint(count) ||
      count > kMaxPeSections) {
    return false;
  }
  parsed.imageBase = uint32_t(base);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t fields[4];
    for (uint64_t& field : fields) {
      if (!local.ReadVarint(field) || field > UINT32_MAX) return false;
    }
    PeSection section;
    section.rva = uint32_t(fields[0]);
    section.rawOffset = uint32_t(fields[1]);
    section.extent = uint32_t(fields[2]);
    section.virtualSize = uint32_t(fields[3]);
    // Checks the sums in 64 bits, since two fields that each fit in 32 bits can still add up past
    // the limit.
    if (uint64_t(section.rva) + std::max(section.extent, section.virtualSize) >= (1ull << 32) ||
        uint64_t(section.rawOffset) + section.extent >= (1ull << 31)) {
      return false;
    }
    parsed.sections.push_back(section);
  }
  layout = std::move(parsed);
  reader = local;
  return true;
}

}  // namespace tilv2
