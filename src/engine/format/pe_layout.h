// The layout of a 32-bit PE image as the x86 transform sees it: where each section lies in
// the file and in memory, read from the image's headers, and the part of it a patch carries
// for the new image (docs/patch-format.md, the x86 transform).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/byte_io.h"
#include "engine/common/file_system.h"
#include "engine/common/result.h"
#include "engine/format/pe_headers.h"

namespace tilv2 {

inline constexpr size_t kMaxPeSections = 96;

struct PeSection {
  uint32_t rva = 0;
  uint32_t rawOffset = 0;
  uint32_t extent = 0;       // bytes backed by the file: min(raw size, virtual size)
  uint32_t virtualSize = 0;  // bytes in memory (may exceed the extent: zero-filled tail)
  bool executable = false;
};

// What kind of image a layout was read from: where its absolute addresses are listed and how
// its code is scanned (x86_references.h). A layout read from a patch is kPe32.
enum class ImageKind : uint8_t { kPe32, kPe32Plus, kElf64 };

struct PeLayout {
  ImageKind kind = ImageKind::kPe32;
  // The low 32 bits of the address the image is linked at (x64_layout.h: a 64-bit base's high
  // half stays with the fields that hold it).
  uint32_t imageBase = 0;
  // The table of absolute addresses: PE base relocations, or ELF's .rela.dyn.
  uint32_t relocationRva = 0;
  uint32_t relocationSize = 0;
  std::vector<PeSection> sections;

  std::optional<uint32_t> RvaOfOffset(uint64_t offset) const;
  std::optional<uint64_t> OffsetOfRva(uint32_t rva) const;
  // Index of the section whose memory range holds `rva`.
  std::optional<size_t> SectionOfRva(uint32_t rva) const;
};

// The layout of a PE32 image for the i386 machine whose headers and section table lie in its
// first 4096 bytes. Anything else is kUnsupported (the transform is not used for it).
Result<PeLayout> ParsePeLayout(ReadFile& file);

// The layout of an image whose headers were read: kUnsupported unless they are of `machine` in
// `format`, with 1 to kMaxPeSections sections whose table ends in the file's first 4096
// bytes, and every section's addresses below 2^32. Shared by the PE32 and PE32+ parsers.
Result<PeLayout> PeLayoutOfHeaders(const PeHeaders& headers, uint64_t fileSize, uint16_t machine,
                                   PeFormat format);

// The part of a layout the applier needs for the new image (base and sections), as varints.
void WritePeLayout(const PeLayout& layout, Bytes& out);
// Mirror of WritePeLayout; consumes input only on success.
bool ReadPeLayout(ByteReader& reader, PeLayout& layout);

// Where a section lies: its bytes in the file, the addresses they are loaded at, and all of
// its addresses (a zero-filled tail included).
enum class PeSpan { kFile, kLoaded, kImage };

inline uint64_t PeSpanStart(const PeSection& s, PeSpan span) {
  return span == PeSpan::kFile ? s.rawOffset : s.rva;
}
inline uint64_t PeSpanSize(const PeSection& s, PeSpan span) {
  return span == PeSpan::kImage ? std::max(s.virtualSize, s.extent) : s.extent;
}

// Whether no two sections share a place of the span.
bool SectionsDisjoint(const PeLayout& layout, PeSpan span);

// Lookups in a layout: the first section in the table that holds the place. For places that
// come in runs (the fields of one stretch, targets near each other) the section of the last
// hit is tried first, a shortcut taken only where no two sections overlap (else the first
// holding a place might be another).
class SectionFinder {
 public:
  explicit SectionFinder(const PeLayout& layout)
      : SectionFinder(layout, SectionsDisjoint(layout, PeSpan::kFile),
                      SectionsDisjoint(layout, PeSpan::kLoaded),
                      SectionsDisjoint(layout, PeSpan::kImage)) {}
  SectionFinder(const PeLayout& layout, bool disjointInFile, bool disjointLoaded,
                bool disjointInImage)
      : layout_(layout), disjoint_{disjointInFile, disjointLoaded, disjointInImage} {}

  std::optional<uint32_t> RvaOfOffset(uint64_t offset) {
    const size_t at = Find(PeSpan::kFile, offset);
    if (at == kNone) return std::nullopt;
    const PeSection& section = layout_.sections[at];
    return uint32_t(section.rva + (offset - section.rawOffset));
  }
  std::optional<uint64_t> OffsetOfRva(uint32_t rva) {
    const size_t at = Find(PeSpan::kLoaded, rva);
    if (at == kNone) return std::nullopt;
    const PeSection& section = layout_.sections[at];
    return uint64_t(section.rawOffset) + (rva - section.rva);
  }
  std::optional<size_t> SectionOfRva(uint32_t rva) {
    const size_t at = Find(PeSpan::kImage, rva);
    return at == kNone ? std::nullopt : std::optional<size_t>(at);
  }

 private:
  static constexpr size_t kNone = ~size_t(0);

  size_t Find(PeSpan span, uint64_t place) {
    const auto holds = [span, place](const PeSection& s) {
      const uint64_t start = PeSpanStart(s, span);
      return place >= start && place - start < PeSpanSize(s, span);
    };
    const int k = int(span);
    size_t& last = last_[k];
    if (disjoint_[k] && last < layout_.sections.size() && holds(layout_.sections[last])) {
      return last;
    }
    for (size_t i = 0; i < layout_.sections.size(); ++i) {
      if (holds(layout_.sections[i])) return last = i;
    }
    return kNone;
  }

  const PeLayout& layout_;
  const bool disjoint_[3];
  size_t last_[3] = {0, 0, 0};
};

}  // namespace tilv2
