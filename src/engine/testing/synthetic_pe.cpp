// Builds the synthetic PE images over one writer of their headers.
#include "engine/testing/synthetic_pe.h"

#include <algorithm>
#include <random>

namespace tilv2::testing {
namespace {

constexpr uint32_t kHeaderSize = 0x400;
constexpr uint32_t kFileAlign = 0x200;
constexpr uint32_t kSectionAlign = 0x1000;

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

SyntheticFunction MakeFunction(std::mt19937& random, size_t functionCount) {
  SyntheticFunction function;
  const size_t fillerSize = 8 + random() % 120;
  for (size_t i = 0; i < fillerSize; ++i) {
    uint8_t byte = uint8_t(random());
    if (byte == 0xe8 || byte == 0xe9 || byte == 0x0f) byte = 0x90;
    function.filler.push_back(byte);
  }
  const size_t callCount = 1 + random() % 4;
  for (size_t i = 0; i < callCount; ++i)
    function.calls.push_back(uint32_t(random() % functionCount));
  return function;
}

}  // namespace

void Put16(ImageBytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(ImageBytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
std::uint32_t Get32(const ImageBytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void WritePeHeaders(ImageBytes& image, const SyntheticHeaders& headers) {
  const size_t pe = headers.peOffset, optional = headers.OptionalHeader();
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3c, headers.peOffset);
  Put32(image, pe, 0x00004550u);  // "PE\0\0"
  Put16(image, pe + 4, headers.machine);
  Put16(image, pe + 6, uint32_t(headers.sections.size()));
  Put16(image, pe + 20, uint32_t(headers.SectionTable() - optional));
  Put16(image, pe + 22, headers.characteristics);
  Put16(image, optional, headers.pe32Plus ? 0x20b : 0x10b);
  if (headers.pe32Plus) {
    Put32(image, optional + 24, uint32_t(headers.imageBase));
    Put32(image, optional + 28, uint32_t(headers.imageBase >> 32));
  } else {
    Put32(image, optional + 28, uint32_t(headers.imageBase));
  }
  Put32(image, optional + 32, headers.sectionAlignment);
  Put32(image, optional + 36, headers.fileAlignment);
  Put32(image, optional + 56, headers.sizeOfImage);
  Put32(image, optional + 60, headers.sizeOfHeaders);
  Put32(image, headers.Directories() - 4, 16);  // NumberOfRvaAndSizes
  for (const SyntheticHeaders::Directory& directory : headers.directories) {
    Put32(image, headers.Directories() + 8 * directory.index, directory.address);
    Put32(image, headers.Directories() + 8 * directory.index + 4, directory.size);
  }
  size_t header = headers.SectionTable();
  for (const SyntheticSection& section : headers.sections) {
    for (size_t i = 0; section.name[i] && i < 8; ++i) image[header + i] = uint8_t(section.name[i]);
    Put32(image, header + 8, section.virtualSize);
    Put32(image, header + 12, section.rva);
    Put32(image, header + 16, section.rawSize);
    Put32(image, header + 20, section.rawOffset);
    Put32(image, header + 36, section.flags);
    header += 40;
  }
}

SyntheticProgram MakeProgram(uint32_t seed, size_t functionCount) {
  std::mt19937 random(seed);
  SyntheticProgram program;
  for (size_t i = 0; i < functionCount; ++i) {
    program.functions.push_back(MakeFunction(random, functionCount));
  }
  for (size_t i = 0; i < functionCount / 2; ++i) {
    program.pointers.push_back(uint32_t(random() % functionCount));
  }
  return program;
}

SyntheticProgram WithInsertedFunction(const SyntheticProgram& program, size_t at, uint32_t seed) {
  std::mt19937 random(seed);
  SyntheticProgram next = program;
  auto renumber = [&](uint32_t& index) { index += index >= at ? 1 : 0; };
  for (SyntheticFunction& function : next.functions) {
    for (uint32_t& call : function.calls) renumber(call);
  }
  for (uint32_t& pointer : next.pointers) renumber(pointer);
  next.functions.insert(next.functions.begin() + ptrdiff_t(at),
                        MakeFunction(random, next.functions.size() + 1));
  return next;
}

Bytes LinkPeImage(const SyntheticProgram& program) {
  // Each function: filler, then per call "E8 rel32" and a "0F 84 rel32" to the same callee,
  // then "E9 rel32" back to its own start.
  std::vector<uint32_t> starts;
  uint32_t codeSize = 0;
  for (const SyntheticFunction& function : program.functions) {
    starts.push_back(codeSize);
    codeSize += uint32_t(function.filler.size() + function.calls.size() * 11 + 5);
  }
  const uint32_t textRva = kSectionAlign, textRaw = kHeaderSize;
  const uint32_t textRawSize = AlignUp(codeSize, kFileAlign);
  const uint32_t dataSize = uint32_t(program.pointers.size() * 4);
  const uint32_t dataRva = AlignUp(textRva + codeSize, kSectionAlign);
  const uint32_t dataRaw = textRaw + textRawSize;
  const uint32_t dataRawSize = AlignUp(dataSize, kFileAlign);

  // Relocations: one block per 4 KiB page of the pointer table.
  Bytes relocations;
  for (uint32_t page = 0; page < dataSize; page += 0x1000) {
    const uint32_t count = std::min<uint32_t>(0x1000, dataSize - page) / 4;
    const uint32_t blockSize = 8 + AlignUp(count * 2, 4);
    const size_t at = relocations.size();
    relocations.resize(at + blockSize);
    Put32(relocations, at, dataRva + page);
    Put32(relocations, at + 4, blockSize);
    for (uint32_t i = 0; i < count; ++i)
      Put16(relocations, at + 8 + 2 * i, uint16_t(0x3000 | (i * 4)));
  }
  const uint32_t relocRva = AlignUp(dataRva + std::max<uint32_t>(dataSize, 1), kSectionAlign);
  const uint32_t relocRaw = dataRaw + dataRawSize;
  const uint32_t relocRawSize = AlignUp(uint32_t(relocations.size()), kFileAlign);

  Bytes image(relocRaw + relocRawSize, 0);
  WritePeHeaders(
      image,
      {.peOffset = 0x80,
       .characteristics = 0x0102,
       .imageBase = kSyntheticImageBase,
       .sectionAlignment = kSectionAlign,
       .fileAlignment = kFileAlign,
       .sizeOfImage = AlignUp(relocRva + uint32_t(relocations.size()), kSectionAlign),
       .sizeOfHeaders = kHeaderSize,
       .directories = {{5, relocRva, uint32_t(relocations.size())}},
       .sections = {
           {".text", codeSize, textRva, textRawSize, textRaw, 0x60000020},
           {".data", dataSize, dataRva, dataRawSize, dataRaw, 0xc0000040},
           {".reloc", uint32_t(relocations.size()), relocRva, relocRawSize, relocRaw, 0x42000040},
       }});

  size_t at = textRaw;
  for (size_t f = 0; f < program.functions.size(); ++f) {
    const SyntheticFunction& function = program.functions[f];
    std::copy(function.filler.begin(), function.filler.end(), image.begin() + ptrdiff_t(at));
    at += function.filler.size();
    auto branch = [&](std::initializer_list<uint8_t> opcode, uint32_t target) {
      for (uint8_t byte : opcode) image[at++] = byte;
      Put32(image, at, target - (textRva + uint32_t(at - textRaw) + 4));
      at += 4;
    };
    for (uint32_t callee : function.calls) {
      branch({0xe8}, textRva + starts[callee]);
      branch({0x0f, 0x84}, textRva + starts[callee]);
    }
    branch({0xe9}, textRva + starts[f]);
  }
  for (size_t i = 0; i < program.pointers.size(); ++i) {
    Put32(image, dataRaw + 4 * i, kSyntheticImageBase + textRva + starts[program.pointers[i]]);
  }
  std::copy(relocations.begin(), relocations.end(), image.begin() + relocRaw);
  return image;
}

ImageBytes FakePe::LibraryResource(const ImageBytes& dll) {
  ImageBytes resource(4 + dll.size());
  Put32(resource, 0, static_cast<std::uint32_t>(dll.size()));
  std::copy(dll.begin(), dll.end(), resource.begin() + 4);
  return resource;
}

ImageBytes FakePe::Build() const {
  constexpr std::uint32_t kRsrcRva = 0x2000, kRsrcFile = 0x400;
  ImageBytes image(0x600 + certificateSize, 0);
  const std::uint32_t resourceBytes =
      withLibrary ? 96 + static_cast<std::uint32_t>(library.size()) : 16;
  SyntheticHeaders headers{.sizeOfHeaders = 0x200,
                           .directories = {{2, kRsrcRva, resourceBytes}},
                           .sections = {{".text", 0x200, 0x1000, 0x200, 0x200, 0},
                                        {".rsrc", 0x200, kRsrcRva, 0x200, kRsrcFile, 0}}};
  if (certificateSize != 0) {
    headers.directories.push_back({4, 0x600, certificateSize});  // a file offset, not an address
    std::fill(image.begin() + 0x600, image.end(), 0x30);
  }
  WritePeHeaders(image, headers);
  if (withLibrary) {
    const auto directory = [&](std::uint32_t at, std::uint32_t id, std::uint32_t target) {
      Put16(image, kRsrcFile + at + 14, 1);  // one numbered entry
      Put32(image, kRsrcFile + at + 16, id);
      Put32(image, kRsrcFile + at + 20, target);
    };
    directory(0, resourceType, 0x80000000u | 24);
    directory(24, 19274, 0x80000000u | 48);
    directory(48, 1033, 72);
    Put32(image, kRsrcFile + 72, kRsrcRva + 96);
    Put32(image, kRsrcFile + 76, static_cast<std::uint32_t>(library.size()));
    std::copy(library.begin(), library.end(), image.begin() + kRsrcFile + 96);
  }
  return image;
}

ImageBytes VersionedPe(const ImageBytes& version, const ImageBytes& data) {
  constexpr uint32_t kTree = 96;  // three directories of one entry and the data entry
  const uint32_t dataRaw = 0x200,
                 dataRawSize = AlignUp(std::max<uint32_t>(uint32_t(data.size()), 1), kFileAlign);
  const uint32_t rsrcRaw = dataRaw + dataRawSize;
  const uint32_t rsrcRva = 0x1000 + AlignUp(dataRawSize, kSectionAlign);
  const uint32_t rsrcSize = version.empty() ? 0 : kTree + uint32_t(version.size());
  const uint32_t rsrcRawSize = AlignUp(std::max<uint32_t>(rsrcSize, 1), kFileAlign);
  ImageBytes image(rsrcRaw + rsrcRawSize, 0);
  SyntheticHeaders headers{
      .sizeOfHeaders = 0x200,
      .directories = {},
      .sections = {{".rdata", uint32_t(data.size()), 0x1000, dataRawSize, dataRaw, 0x40000040},
                   {".rsrc", rsrcSize, rsrcRva, rsrcRawSize, rsrcRaw, 0x40000040}}};
  if (!version.empty()) headers.directories.push_back({2, rsrcRva, rsrcSize});
  WritePeHeaders(image, headers);
  std::copy(data.begin(), data.end(), image.begin() + dataRaw);
  if (!version.empty()) {
    const auto directory = [&](uint32_t at, uint32_t id, uint32_t target) {
      Put16(image, rsrcRaw + at + 14, 1);  // one numbered entry
      Put32(image, rsrcRaw + at + 16, id);
      Put32(image, rsrcRaw + at + 20, target);
    };
    directory(0, 16, 0x80000000u | 24);
    directory(24, 1, 0x80000000u | 48);
    directory(48, 1033, 72);
    Put32(image, rsrcRaw + 72, rsrcRva + kTree);
    Put32(image, rsrcRaw + 76, uint32_t(version.size()));
    std::copy(version.begin(), version.end(), image.begin() + rsrcRaw + kTree);
  }
  return image;
}

Bytes WithScatteredCodePieces(const Bytes& image, size_t pieces, uint32_t seed) {
  constexpr size_t kPiece = 24, kStride = 40;
  Bytes out = image;
  std::mt19937 random(seed);
  const size_t span =
      std::min(pieces * kStride, image.size() - std::min<size_t>(image.size(), kHeaderSize));
  if (span < kStride) return out;
  for (size_t i = 0; i < span / kStride; ++i) {
    const size_t from = kHeaderSize + random() % (span - kPiece);
    const size_t to = kHeaderSize + i * kStride;
    std::copy_n(image.begin() + ptrdiff_t(from), kPiece, out.begin() + ptrdiff_t(to));
    for (size_t k = kPiece; k < kStride; ++k) out[to + k] = uint8_t(random());
  }
  return out;
}

}  // namespace tilv2::testing
