// The synthetic PE images of fake_pe_image.h.
#include "fake_pe_image.h"

#include <algorithm>

namespace tilv2::testing {

// Builds a small PE32 image in memory by writing numbers at fixed offsets. Put16 and Put32 store
// little-endian values and Get32 reads them back; the caller must have sized the vector to reach
// past the last byte. FakePe::Build starts from zeroed bytes, so a field it does not set is 0, and
// adds the certificate table and the resource tree as the members ask.
void Put16(ImageBytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(ImageBytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
std::uint32_t Get32(const ImageBytes& b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by
  // 24 would not fit in int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

ImageBytes FakePe::LibraryResource(const ImageBytes& dll) {
  ImageBytes resource(4 + dll.size());
  Put32(resource, 0, static_cast<std::uint32_t>(dll.size()));
  std::copy(dll.begin(), dll.end(), resource.begin() + 4);
  return resource;
}

ImageBytes FakePe::Build() const {
  constexpr std::size_t kPe = 0x40, kOptional = kPe + 24, kSections = kOptional + 224;
  constexpr std::uint32_t kRsrcRva = 0x2000, kRsrcFile = 0x400;
  ImageBytes image(0x600 + certificateSize, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3C, kPe);
  Put32(image, kPe, 0x00004550);  // "PE\0\0"
  Put16(image, kPe + 4, 0x14C);   // i386
  Put16(image, kPe + 6, 2);       // sections
  Put16(image, kPe + 20, 224);    // optional header size
  Put16(image, kOptional, 0x10B);
  Put32(image, kOptional + 60, 0x200);  // SizeOfHeaders
  Put32(image, kOptional + 92, 16);     // NumberOfRvaAndSizes
  // The tree takes 96 bytes: three directories of 24, a data entry at 72 that ends at 88, then
  // padding. The library must fit in the other 416 of the section's 512 bytes.
  const std::uint32_t resourceBytes =
      withLibrary ? 96 + static_cast<std::uint32_t>(library.size()) : 16;
  Put32(image, kOptional + 96 + 8 * 2, kRsrcRva);
  Put32(image, kOptional + 96 + 8 * 2 + 4, resourceBytes);
  if (certificateSize != 0) {
    Put32(image, kOptional + 96 + 8 * 4, 0x600);  // a file offset, not an address
    Put32(image, kOptional + 96 + 8 * 4 + 4, certificateSize);
    std::fill(image.begin() + 0x600, image.end(), 0x30);
  }
  const struct {
    const char* name;
    std::uint32_t rva, rawOffset;
  } sections[] = {{".text", 0x1000, 0x200}, {".rsrc", kRsrcRva, kRsrcFile}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t header = kSections + 40 * i;
    std::copy_n(sections[i].name, 5, &image[header]);
    Put32(image, header + 8, 0x200);  // VirtualSize
    Put32(image, header + 12, sections[i].rva);
    Put32(image, header + 16, 0x200);  // SizeOfRawData
    Put32(image, header + 20, sections[i].rawOffset);
  }
  if (withLibrary) {
    const auto directory = [&](std::uint32_t at, std::uint32_t id, std::uint32_t target) {
      Put16(image, kRsrcFile + at + 14, 1);  // one numbered entry
      Put32(image, kRsrcFile + at + 16, id);
      Put32(image, kRsrcFile + at + 20, target);
    };
    // Each directory is a 16-byte header and one 8-byte entry, hence the steps of 24. The high bit
    // marks a target as another directory; 72 lacks it and so leads to the data entry.
    directory(0, resourceType, 0x80000000u | 24);
    directory(24, 19274, 0x80000000u | 48);
    directory(48, 1033, 72);
    // The data entry holds an address, not an offset in the section: 0x2000 + 96 is 0x2060, while
    // the bytes lie at 0x460 in the file.
    Put32(image, kRsrcFile + 72, kRsrcRva + 96);
    Put32(image, kRsrcFile + 76, static_cast<std::uint32_t>(library.size()));
    std::copy(library.begin(), library.end(), image.begin() + kRsrcFile + 96);
  }
  return image;
}

}  // namespace tilv2::testing
