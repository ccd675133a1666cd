// Reading a Windows executable (PE) file without loading it: where its image ends in the file,
// where it carries the patch library resource, and its version resource. Every read is
// bounds-checked: a cut or malformed file is refused with a reason, never read past.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tilv2 {

// Where a Windows executable's image ends in its file, and what the updater needs it to carry.
struct ImageLayout {
  // One past the last byte that belongs to the image: the furthest end of the headers, of any
  // section's raw data and of the certificate table.
  std::uint64_t imageEnd = 0;
  // The patch library resource (type 20530, name 19274, language 1033), when present: its
  // offset and size in the file.
  std::optional<std::uint64_t> libraryOffset;
  std::uint32_t librarySize = 0;
  // The certificate table's size (data directory 4): not 0 when the file is signed.
  std::uint32_t certificateSize = 0;
};

struct ImageLayoutResult {
  std::optional<ImageLayout> layout;
  std::string error;  // why there is no layout: the file is not a well-formed PE image
};

// Reads the PE headers, the section table and the resource directory of a whole file.
ImageLayoutResult ReadImageLayout(std::span<const std::uint8_t> file);

// The bytes of a Windows executable's version resource (type 16, name 1, its first language)
// in the whole file, as GetFileVersionInfo reads them; nothing when the file is not a
// well-formed PE image, has no such resource, or the resource lies outside its sections.
std::optional<std::span<const std::uint8_t>> VersionResourceOf(std::span<const std::uint8_t> file);

// True when the layout's patch library resource is a length word and then exactly that many
// bytes of a DLL (starting with "MZ"), as the updater unpacks it.
bool IsWellFormedLibraryResource(std::span<const std::uint8_t> file, const ImageLayout& layout);

}  // namespace tilv2
