// The package command: turns the linked updater and a patch data file into the shipped updater,
// the executable image followed by the patch data and the 16-byte PatchTrailer.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cli.h"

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
};

struct ImageLayoutResult {
  std::optional<ImageLayout> layout;
  std::string error;  // why there is no layout: the file is not a well-formed PE image
};

// Reads the PE headers, the section table and the resource directory of a whole file.
ImageLayoutResult ReadImageLayout(std::span<const std::uint8_t> file);

namespace cli {

// tilv2patch package UPDATER PATCH_DATA -o OUTPUT. Writes OUTPUT as the updater file, then the
// patch data, then PatchTrailer: the data's length, its CRC-32 (zlib), the offset of the data
// (the updater's size) and "DKNJ". Refuses, with a message on err and kExitFailed, an updater
// that is not a PE image, whose file holds more than its image (an overlay such as a COFF
// symbol table: link with -s) or that carries no well-formed patch library resource, and an
// OUTPUT that is one of the inputs. The output is written beside OUTPUT and renamed into place
// when complete.
int RunPackage(Arguments args, std::ostream& out, std::ostream& err);

}  // namespace cli
}  // namespace tilv2
