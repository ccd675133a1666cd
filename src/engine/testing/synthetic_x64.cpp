// Builds the synthetic x86-64 images.
#include "engine/testing/synthetic_x64.h"

#include <algorithm>
#include <initializer_list>

namespace tilv2::testing {
namespace {

constexpr uint32_t kAlign = 0x1000;

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void Put64(Bytes& bytes, size_t at, uint64_t value) {
  Put32(bytes, at, uint32_t(value));
  Put32(bytes, at + 4, uint32_t(value >> 32));
}

// Filler bytes that begin no reference in 64-bit code: push, pop and nop.
uint8_t Filler(uint8_t byte) { return byte % 17 == 16 ? 0x90 : uint8_t(0x50 + byte % 16); }

struct Code {
  std::vector<uint32_t> starts;  // each function's offset in the code
  uint32_t size = 0;
};

Code Lay(const SyntheticProgram& program) {
  Code code;
  for (const SyntheticFunction& function : program.functions) {
    code.starts.push_back(code.size);
    code.size +=
        uint32_t(function.filler.size() + function.calls.size() * kSyntheticX64CallBytes + 5);
  }
  return code;
}

// Writes the code at image[raw…), loaded at `rva`; the pointer table is at `tableRva`.
void WriteCode(const SyntheticProgram& program, const Code& code, Bytes& image, uint32_t raw,
               uint32_t rva, uint32_t tableRva) {
  size_t at = raw;
  const auto field = [&](std::initializer_list<uint8_t> opcode, uint32_t target) {
    for (uint8_t byte : opcode) image[at++] = byte;
    Put32(image, at, target - (rva + uint32_t(at - raw) + 4));
    at += 4;
  };
  for (size_t f = 0; f < program.functions.size(); ++f) {
    const SyntheticFunction& function = program.functions[f];
    for (uint8_t byte : function.filler) image[at++] = Filler(byte);
    for (size_t c = 0; c < function.calls.size(); ++c) {
      const uint32_t callee = rva + code.starts[function.calls[c]];
      // A slot that stays with the function when functions are inserted before it.
      const size_t slot =
          program.pointers.empty() ? 0 : (function.filler.size() + c) % program.pointers.size();
      field({0xe8}, callee);
      field({0x0f, 0x84}, callee);
      field({0x48, 0x8b, 0x05}, tableRva + uint32_t(8 * slot));
      field({0x48, 0x8d, 0x0d}, callee);
    }
    field({0xe9}, rva + code.starts[f]);
  }
}

}  // namespace

size_t SyntheticX64CodeReferences(const SyntheticProgram& program) {
  size_t count = 0;
  for (const SyntheticFunction& function : program.functions)
    count += 4 * function.calls.size() + 1;
  return count;
}

Bytes LinkPe32PlusImage(const SyntheticProgram& program) {
  const Code code = Lay(program);
  const uint32_t headerSize = 0x400, fileAlign = 0x200;
  const uint32_t textRva = kAlign, textRaw = headerSize;
  const uint32_t textRawSize = AlignUp(std::max<uint32_t>(code.size, 1), fileAlign);
  const uint32_t dataSize = uint32_t(program.pointers.size() * 8);
  const uint32_t dataRva = AlignUp(textRva + code.size, kAlign), dataRaw = textRaw + textRawSize;
  const uint32_t dataRawSize = AlignUp(std::max<uint32_t>(dataSize, 1), fileAlign);
  Bytes relocations;
  for (uint32_t page = 0; page < dataSize; page += 0x1000) {
    const uint32_t count = std::min<uint32_t>(0x1000, dataSize - page) / 8;
    const uint32_t blockSize = 8 + AlignUp(count * 2, 4);
    const size_t at = relocations.size();
    relocations.resize(at + blockSize);
    Put32(relocations, at, dataRva + page);
    Put32(relocations, at + 4, blockSize);
    for (uint32_t i = 0; i < count; ++i)
      Put16(relocations, at + 8 + 2 * i, uint16_t(0xa000 | (i * 8)));
  }
  const uint32_t relocRva = AlignUp(dataRva + std::max<uint32_t>(dataSize, 1), kAlign);
  const uint32_t relocRaw = dataRaw + dataRawSize;
  const uint32_t relocRawSize =
      AlignUp(std::max<uint32_t>(uint32_t(relocations.size()), 1), fileAlign);

  Bytes image(relocRaw + relocRawSize, 0);
  SyntheticHeaders headers;
  headers.peOffset = 0x80;
  headers.machine = 0x8664;
  headers.pe32Plus = true;
  headers.characteristics = 0x0022;
  headers.imageBase = kSyntheticPe32PlusBase;
  headers.sectionAlignment = kAlign;
  headers.fileAlignment = fileAlign;
  headers.sizeOfImage = AlignUp(relocRva + uint32_t(relocations.size()), kAlign);
  headers.sizeOfHeaders = headerSize;
  headers.directories = {{5, relocRva, uint32_t(relocations.size())}};
  headers.sections = {
      {".text", code.size, textRva, textRawSize, textRaw, 0x60000020},
      {".data", dataSize, dataRva, dataRawSize, dataRaw, 0xc0000040},
      {".reloc", uint32_t(relocations.size()), relocRva, relocRawSize, relocRaw, 0x42000040},
  };
  WritePeHeaders(image, headers);
  WriteCode(program, code, image, textRaw, textRva, dataRva);
  for (size_t i = 0; i < program.pointers.size(); ++i) {
    Put64(image, dataRaw + 8 * i,
          kSyntheticPe32PlusBase + textRva + code.starts[program.pointers[i]]);
  }
  std::copy(relocations.begin(), relocations.end(), image.begin() + relocRaw);
  return image;
}

namespace {

// The file offsets (= addresses) of an ELF image's pieces: segment 1 (read-only: headers and
// .rela.dyn), segment 2 (code) and segment 3 (table, then the dynamic section), each starting
// on a page.
struct ElfLayout {
  uint32_t rela = 0, relaSize = 0, text = 0, textSize = 0, data = 0, table = 0, dynamic = 0,
           end = 0;
};

ElfLayout ElfLayoutOf(const SyntheticProgram& program, const Code& code) {
  ElfLayout l;
  l.rela = 64 + 4 * 56;
  l.relaSize = uint32_t(program.pointers.size() * 24);
  l.text = AlignUp(l.rela + l.relaSize, kAlign);
  l.textSize = code.size;
  l.data = AlignUp(l.text + l.textSize, kAlign);
  l.table = l.data;
  l.dynamic = l.table + uint32_t(program.pointers.size() * 8);
  l.end = l.dynamic + 4 * 16;
  return l;
}

}  // namespace

SyntheticElfPlaces ElfPlacesOf(const SyntheticProgram& program) {
  const ElfLayout l = ElfLayoutOf(program, Lay(program));
  return {64, l.rela, l.dynamic};
}

Bytes LinkElf64Image(const SyntheticProgram& program, ElfKind kind) {
  const Code code = Lay(program);
  const ElfLayout l = ElfLayoutOf(program, code);
  const bool shared = kind == ElfKind::kSharedObject;
  const uint64_t base = shared ? 0 : kSyntheticElfExecutableBase;
  Bytes image(l.end, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), image.begin());
  Put16(image, 16, shared ? 3 : 2);  // ET_DYN, ET_EXEC
  Put16(image, 18, 62);              // x86-64
  Put32(image, 20, 1);
  Put64(image, 32, 64);  // program headers
  Put16(image, 52, 64);
  Put16(image, 54, 56);
  Put16(image, 56, 4);
  const struct {
    uint32_t type, flags, offset, size;
  } segments[] = {
      {1, 4, 0, l.rela + l.relaSize},
      {1, 5, l.text, l.textSize},
      {1, 6, l.data, l.end - l.data},
      {shared ? 2u : 0u, 6, l.dynamic, 4 * 16},  // PT_DYNAMIC, or PT_NULL
  };
  for (size_t i = 0; i < 4; ++i) {
    const size_t p = 64 + 56 * i;
    Put32(image, p, segments[i].type);
    Put32(image, p + 4, segments[i].flags);
    Put64(image, p + 8, segments[i].offset);
    Put64(image, p + 16, base + segments[i].offset);  // vaddr
    Put64(image, p + 24, base + segments[i].offset);  // paddr
    Put64(image, p + 32, segments[i].size);
    Put64(image, p + 40, segments[i].size);
    Put64(image, p + 48, kAlign);
  }
  WriteCode(program, code, image, l.text, l.text, l.table);
  for (size_t i = 0; i < program.pointers.size(); ++i) {
    const uint64_t target = base + l.text + code.starts[program.pointers[i]];
    Put64(image, l.table + 8 * i, target);
    if (!shared) continue;
    const size_t entry = l.rela + 24 * i;
    Put64(image, entry, l.table + 8 * i);
    Put64(image, entry + 8, 8);  // R_X86_64_RELATIVE
    Put64(image, entry + 16, target);
  }
  if (!shared) return image;
  const uint64_t dynamic[][2] = {{7, l.rela}, {8, l.relaSize}, {9, 24}, {0, 0}};
  for (size_t i = 0; i < 4; ++i) {
    Put64(image, l.dynamic + 16 * i, dynamic[i][0]);
    Put64(image, l.dynamic + 16 * i + 8, dynamic[i][1]);
  }
  return image;
}

}  // namespace tilv2::testing
