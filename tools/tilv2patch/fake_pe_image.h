// Test fixture: small synthetic PE32 images as a linker lays them out, with the patch library
// resource, for the PE reader and the package command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilv2::testing {

using ImageBytes = std::vector<std::uint8_t>;

void Put16(ImageBytes& b, std::size_t at, std::uint32_t v);
void Put32(ImageBytes& b, std::size_t at, std::uint32_t v);
std::uint32_t Get32(const ImageBytes& b, std::size_t at);

// Headers up to 0x200, .text at 0x200 and .rsrc at 0x400 (0x200 bytes each). The .rsrc
// section holds the resource tree type → name → language → data entry → the library bytes.
struct FakePe {
  bool withLibrary = true;
  std::uint32_t resourceType = 20530;
  ImageBytes library = LibraryResource(ImageBytes{'M', 'Z', 0x90, 0, 3, 0});
  std::uint32_t certificateSize = 0;  // a certificate table of this size right after .rsrc

  // A length word and then the DLL's bytes, as the updater carries the library.
  static ImageBytes LibraryResource(const ImageBytes& dll);
  ImageBytes Build() const;
};

}  // namespace tilv2::testing
