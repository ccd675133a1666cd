// Synthetic PE images for the tests, laid out as a linker lays them out, from one writer of
// the headers: programs for the x86 transform, small updater images with the patch library
// resource for the PE reader and the package command, and bare images of either optional
// header form (PE32, PE32+) for the header reader.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/byte_io.h"

namespace tilv2::testing {

using ImageBytes = Bytes;

void Put16(ImageBytes& b, std::size_t at, std::uint32_t v);
void Put32(ImageBytes& b, std::size_t at, std::uint32_t v);
std::uint32_t Get32(const ImageBytes& b, std::size_t at);

// The headers of a synthetic image: what WritePeHeaders puts into the first bytes.
struct SyntheticSection {
  const char* name;
  uint32_t virtualSize, rva, rawSize, rawOffset, flags;
};
struct SyntheticHeaders {
  uint32_t peOffset = 0x40;
  uint16_t machine = 0x14C;  // i386
  bool pe32Plus = false;     // the 64-bit form of the optional header
  uint16_t characteristics = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0, fileAlignment = 0, sizeOfImage = 0, sizeOfHeaders = 0;
  struct Directory {
    uint32_t index, address, size;
  };
  std::vector<Directory> directories;  // of the 16 the optional header holds
  std::vector<SyntheticSection> sections;

  // Where the optional header, its directories and the section table begin.
  size_t OptionalHeader() const { return peOffset + 24; }
  size_t Directories() const { return OptionalHeader() + (pe32Plus ? 112 : 96); }
  size_t SectionTable() const { return OptionalHeader() + (pe32Plus ? 0xF0 : 0xE0); }
};
// Writes the DOS stub's pointer, the signature, the COFF and optional headers (16 data
// directories) and the section table into `image`, which holds them already.
void WritePeHeaders(ImageBytes& image, const SyntheticHeaders& headers);

struct SyntheticFunction {
  Bytes filler;                 // instruction bytes between the branches (no E8/E9/0F)
  std::vector<uint32_t> calls;  // indices of the functions it calls, in order
};

// A 32-bit program: functions that call and jump to each other (rel32) and a table of
// absolute pointers to them listed in the base relocation table (abs32).
struct SyntheticProgram {
  std::vector<SyntheticFunction> functions;
  std::vector<uint32_t> pointers;  // the pointer table: a function index per slot
};

SyntheticProgram MakeProgram(uint32_t seed, size_t functionCount);
// A copy of `program` with a new function inserted before function `at`; every call and
// pointer still names the same function as before.
SyntheticProgram WithInsertedFunction(const SyntheticProgram& program, size_t at, uint32_t seed);

// `image` (of LinkPeImage) with the start of its code rewritten into `pieces` short pieces of
// that code from anywhere in the rewritten span, each followed by new bytes: code that moved about
// in short stretches, as between releases far apart. The code must be at least 40 bytes a piece.
Bytes WithScatteredCodePieces(const Bytes& image, size_t pieces, uint32_t seed);

inline constexpr uint32_t kSyntheticImageBase = 0x400000;
// Headers, .text (code), .data (the pointer table), .reloc.
Bytes LinkPeImage(const SyntheticProgram& program);

// A small updater image: headers up to 0x200, .text at 0x200 and .rsrc at 0x400 (0x200 bytes
// each). The .rsrc section holds the resource tree type → name → language → data entry → the
// library bytes.
struct FakePe {
  bool withLibrary = true;
  std::uint32_t resourceType = 20530;
  ImageBytes library = LibraryResource(ImageBytes{'M', 'Z', 0x90, 0, 3, 0});
  std::uint32_t certificateSize = 0;  // a certificate table of this size right after .rsrc

  // A length word and then the DLL's bytes, as the updater carries the library.
  static ImageBytes LibraryResource(const ImageBytes& dll);
  ImageBytes Build() const;
};

// An image with `data` in its .rdata section and `version` as its version resource (type 16,
// name 1, language 1033) in .rsrc; without a resource when `version` is empty.
ImageBytes VersionedPe(const ImageBytes& version, const ImageBytes& data = {});

}  // namespace tilv2::testing
