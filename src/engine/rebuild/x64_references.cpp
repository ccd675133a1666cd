// The x86-64 parts of the reference scan: RIP-relative operands and 64-bit absolute addresses.
#include "engine/rebuild/x64_references.h"

#include <algorithm>
#include <array>

namespace tilv2 {
namespace {

constexpr uint32_t kMaxRelocationBytes = 64u << 20;
constexpr uint16_t kBasedDir64 = 10;
constexpr uint32_t kRelocationRelative = 8;  // R_X86_64_RELATIVE
constexpr uint64_t kRelaEntryBytes = 24;

// One-byte opcodes with a ModRM operand and no immediate: the ALU forms (add, or, adc, sbb,
// and, sub, xor, cmp with r/m on either side), movsxd, test, xchg, mov, lea, and the FF group
// (inc, dec, call, jmp, push through memory).
constexpr std::array<bool, 256> OneByteOpcodes() {
  std::array<bool, 256> table{};
  for (unsigned alu = 0; alu < 8; ++alu) {
    for (unsigned form = 0; form < 4; ++form) table[alu * 8 + form] = true;
  }
  for (unsigned op :
       {0x63u, 0x84u, 0x85u, 0x86u, 0x87u, 0x88u, 0x89u, 0x8au, 0x8bu, 0x8du, 0xffu}) {
    table[op] = true;
  }
  return table;
}

// Two-byte opcodes (after 0F) with a ModRM operand and no immediate: SSE moves and arithmetic
// (with or without a 66, F2 or F3 prefix before the 0F), cmov, movzx, movsx, imul, prefetch.
constexpr std::array<bool, 256> TwoByteOpcodes() {
  std::array<bool, 256> table{};
  for (unsigned op : {0x10u, 0x11u, 0x12u, 0x13u, 0x14u, 0x15u, 0x16u, 0x17u, 0x18u,
                      0x28u, 0x29u, 0x2au, 0x2cu, 0x2du, 0x2eu, 0x2fu, 0x6eu, 0x6fu,
                      0x7eu, 0x7fu, 0xafu, 0xb6u, 0xb7u, 0xbeu, 0xbfu, 0xd6u}) {
    table[op] = true;
  }
  for (unsigned op = 0x40; op < 0x50; ++op) table[op] = true;  // cmov
  for (unsigned op = 0x51; op < 0x60; ++op) table[op] = true;  // sqrt … max
  return table;
}

constexpr std::array<bool, 256> kOneByte = OneByteOpcodes();
constexpr std::array<bool, 256> kTwoByte = TwoByteOpcodes();

constexpr bool RipRelative(uint8_t modrm) { return (modrm & 0xc7) == 0x05; }

// The bytes that may begin a candidate, whatever follows.
constexpr std::array<bool, 256> Starts() {
  std::array<bool, 256> table = kOneByte;
  table[0xe8] = table[0xe9] = table[0x0f] = true;
  return table;
}
constexpr std::array<bool, 256> kStarts = Starts();

// The section whose extent holds the 8 bytes at `rva`: their file offset.
std::optional<uint64_t> FieldOffset(SectionFinder& finder, uint64_t rva) {
  if (rva >= (uint64_t(1) << 32) - 8) return std::nullopt;
  const std::optional<uint64_t> first = finder.OffsetOfRva(uint32_t(rva));
  if (!first) return std::nullopt;
  const std::optional<uint64_t> last = finder.OffsetOfRva(uint32_t(rva + 7));
  if (!last || *last != *first + 7) return std::nullopt;
  return first;
}

// The relocation table's file offset, where it lies whole in one section.
std::optional<uint64_t> TableOffset(const PeLayout& layout, uint64_t minimum) {
  if (layout.relocationSize < minimum || layout.relocationSize > kMaxRelocationBytes) {
    return std::nullopt;
  }
  const std::optional<uint64_t> start = layout.OffsetOfRva(layout.relocationRva);
  if (!start || uint64_t(layout.relocationRva) + layout.relocationSize > UINT32_MAX) {
    return std::nullopt;
  }
  const std::optional<uint64_t> last =
      layout.OffsetOfRva(layout.relocationRva + layout.relocationSize - 1);
  if (!last || *last != *start + layout.relocationSize - 1) return std::nullopt;
  return start;
}

Status Add(std::vector<uint32_t>& fields, uint64_t field) {
  if (fields.size() >= kMaxX64References) return Status::kUnsupported;
  fields.push_back(uint32_t(field));
  return Status::kOk;
}

// DIR64 entries of a PE32+ base relocation table, block by block.
Status PeFields(ChunkedReader& reader, const PeLayout& layout, std::vector<uint32_t>& fields) {
  const std::optional<uint64_t> start = TableOffset(layout, 8);
  if (!start) return Status::kOk;
  SectionFinder finder(layout);
  for (uint64_t at = 0; layout.relocationSize - at >= 8;) {
    Result<ByteView> head = reader.View(*start + at, 8);
    if (!head.ok()) return head.status();
    const uint32_t page = LoadLe32(head->data()), blockSize = LoadLe32(head->data() + 4);
    if (blockSize < 8 || blockSize > layout.relocationSize - at) break;
    for (uint32_t i = 8; i + 2 <= blockSize;) {
      Result<ByteView> entries = reader.View(*start + at + i, 2);
      if (!entries.ok()) return entries.status();
      const size_t count = std::min<size_t>(entries->size(), blockSize - i) / 2;
      for (size_t k = 0; k < count; ++k) {
        const uint16_t value = LoadLe16(entries->data() + 2 * k);
        if ((value >> 12) != kBasedDir64) continue;
        const std::optional<uint64_t> field =
            FieldOffset(finder, uint64_t(page) + (value & 0xfffu));
        if (field) {
          if (Status s = Add(fields, *field); s != Status::kOk) return s;
        }
      }
      i += uint32_t(2 * count);
    }
    at += blockSize;
  }
  return Status::kOk;
}

// R_X86_64_RELATIVE entries of an ELF .rela.dyn: the entry's offset and addend fields, and the
// field it relocates where that holds the addend (a linker that leaves it zero gains nothing
// from predicting it).
Status ElfFields(ChunkedReader& reader, const PeLayout& layout, std::vector<uint32_t>& fields) {
  const std::optional<uint64_t> start = TableOffset(layout, kRelaEntryBytes);
  if (!start) return Status::kOk;
  SectionFinder finder(layout);
  // The table and the fields it names are read in two walks, each through its own chunk:
  // entries come sorted by the field they name, mostly, and a walk to and fro through one
  // chunk would load it anew for every entry.
  ChunkedReader fieldReader(reader.file());
  for (uint64_t at = 0; layout.relocationSize - at >= kRelaEntryBytes; at += kRelaEntryBytes) {
    Result<ByteView> entry = reader.View(*start + at, kRelaEntryBytes);
    if (!entry.ok()) return entry.status();
    const uint64_t offset = LoadLe64(entry->data()), info = LoadLe64(entry->data() + 8);
    const uint64_t addend = LoadLe64(entry->data() + 16);
    if (uint32_t(info) != kRelocationRelative) continue;
    if (Status s = Add(fields, *start + at); s != Status::kOk) return s;
    if (Status s = Add(fields, *start + at + 16); s != Status::kOk) return s;
    // Addresses relative to the lowest segment's page (the base): those outside 2^32 of it
    // name no place of the layout.
    const uint64_t base = layout.imageBase;
    if (offset < base) continue;
    const std::optional<uint64_t> field = FieldOffset(finder, offset - base);
    if (!field) continue;
    uint8_t held[8];
    if (Status s = fieldReader.Read(*field, held); s != Status::kOk) return s;
    if (LoadLe64(held) == addend) {
      if (Status s = Add(fields, *field); s != Status::kOk) return s;
    }
  }
  return Status::kOk;
}

// An ELF executable linked at an address of its own (at least 64 KiB) without a relocation
// table, as static executables are, lists none of its absolute addresses: each 8-aligned
// 8-byte value of a segment that is not executable and that names a place of the image (below
// 2^32, at or above the base, in a segment's memory range) is taken for one.
constexpr uint32_t kMinStaticBase = 0x10000;

Status StaticElfFields(ChunkedReader& reader, const PeLayout& layout,
                       std::vector<uint32_t>& fields) {
  const auto inImage = [&layout](uint64_t value) {
    if (value < layout.imageBase || value > UINT32_MAX) return false;
    const uint64_t rva = value - layout.imageBase;
    for (const PeSection& section : layout.sections) {
      if (rva >= section.rva && rva - section.rva < PeSpanSize(section, PeSpan::kImage)) {
        return true;
      }
    }
    return false;
  };
  for (const PeSection& section : layout.sections) {
    if (section.executable) continue;
    const uint64_t end = uint64_t(section.rawOffset) + section.extent;
    uint64_t pos = section.rawOffset + (8 - (section.rva & 7)) % 8;  // an 8-aligned address
    while (pos + 8 <= end) {
      Result<ByteView> view = reader.View(pos, 8);  // file[pos, pos + view->size())
      if (!view.ok()) return view.status();
      const uint64_t from = pos, stop = std::min<uint64_t>(end, pos + view->size());
      for (; pos + 8 <= stop; pos += 8) {
        if (!inImage(LoadLe64(view->data() + (pos - from)))) continue;
        if (Status s = Add(fields, pos); s != Status::kOk) return s;
      }
    }
  }
  return Status::kOk;
}

}  // namespace

CodeCandidate X64CandidateAt(const uint8_t* bytes, size_t available) {
  const uint8_t first = bytes[0];
  if (first == 0xe8 || first == 0xe9) return {1, true};
  if (first == 0x0f) {
    if ((bytes[1] & 0xf0) == 0x80) return {2, true};
    if (available >= 3 && kTwoByte[bytes[1]] && RipRelative(bytes[2])) return {3, false};
    return {};
  }
  if (kOneByte[first] && RipRelative(bytes[1])) return {2, false};
  return {};
}

size_t X64BytesBeginningNoCandidate(const uint8_t* bytes, size_t size) {
  size_t at = 0;
  for (; at + 1 < size; ++at) {
    const uint8_t byte = bytes[at];
    if (!kStarts[byte]) continue;
    if (byte == 0xe8 || byte == 0xe9 || byte == 0x0f || RipRelative(bytes[at + 1])) break;
  }
  return at;
}

Status X64AbsoluteFields(ChunkedReader& reader, const PeLayout& layout,
                         std::vector<uint32_t>& fields) {
  switch (layout.kind) {
    case ImageKind::kPe32Plus:
      return PeFields(reader, layout, fields);
    case ImageKind::kElf64:
      if (layout.relocationSize == 0 && layout.imageBase >= kMinStaticBase) {
        return StaticElfFields(reader, layout, fields);
      }
      return ElfFields(reader, layout, fields);
    case ImageKind::kPe32:
      break;
  }
  return Status::kOk;
}

}  // namespace tilv2
