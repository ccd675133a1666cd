// The image layout of pe_image.h: the headers as the engine's PE reader reads them, then the
// certificate table and the resource tree down to the patch library's data entry.
#include "pe_image.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/format/pe_headers.h"
#include "interface/library_resource.h"
#include "interface/little_endian.h"

namespace tilv2 {
namespace {

// Reads a PE file held in memory and reports where its image ends, where two of its resources lie,
// and whether the patch library's bytes are framed as expected. ReadImageLayout and
// VersionResourceOf both take the parsed headers, gather the sections, turn the resource
// directory's address into a file offset and descend the tree by numeric id. The first gives a
// reason when it refuses and checks the furthest extent against the file size; the second returns
// nothing on failure and checks only the resource it found. IsWellFormedLibraryResource needs a
// layout from the first, read from the same bytes.
constexpr std::uint32_t kLibraryType = kPatchLibraryType;
constexpr std::uint32_t kLibraryName = kPatchLibraryName;
constexpr std::uint32_t kLibraryLanguage = kPatchLibraryLanguage;
// The high bit of an entry's second word tells what the rest points to: set, another directory;
// clear, a data entry. 0x80000018 is the directory 0x18 bytes from the resource root.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;

// Little-endian reads that fail, rather than read past the end, outside the file.
class FileBytes {
 public:
  explicit FileBytes(std::span<const std::uint8_t> data) : data_(data) {}

  // Compares by subtraction, after `offset` is known to lie inside, because `offset + length`
  // could wrap and pass. An offset equal to the size is accepted only with length 0.
  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  std::optional<std::uint16_t> U16(std::uint64_t offset) const {
    if (!Has(offset, 2)) return std::nullopt;
    return LoadLe16(&data_[offset]);
  }
  std::optional<std::uint32_t> U32(std::uint64_t offset) const {
    if (!Has(offset, 4)) return std::nullopt;
    return LoadLe32(&data_[offset]);
  }
  std::uint64_t size() const { return data_.size(); }

 private:
  // A view, not a copy: the caller's bytes must outlive this object.
  std::span<const std::uint8_t> data_;
};

struct Section {
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
};

// The file offset of an address of the loaded image, when some section's raw data holds
// `length` bytes there.
std::optional<std::uint64_t> FileOffsetOf(const std::vector<Section>& sections, std::uint32_t rva,
                                          std::uint32_t length) {
  for (const Section& section : sections) {
    const std::uint64_t start = section.virtualAddress;
    // The limit is the raw size, not the virtual size, since only raw bytes exist in the file. A
    // section without raw data therefore never matches.
    if (rva < start || rva - start >= section.rawSize) continue;
    // The first section that holds the address decides; later ones are not tried. With
    // virtualAddress 0x1000, rawSize 0x200 and rawOffset 0x400, address 0x1060 has 0x1A0 bytes
    // left: length 0x20 gives offset 0x460, length 0x1A1 gives nothing.
    if (length > section.rawSize - (rva - start)) return std::nullopt;
    return std::uint64_t{section.rawOffset} + (rva - start);
  }
  return std::nullopt;
}

// In the resource directory at `directory` (an offset from the resource root), the entry with
// the numeric id; the entry's OffsetToData word.
std::optional<std::uint32_t> FindResourceEntry(const FileBytes& bytes, std::uint64_t root,
                                               std::uint32_t directory, std::uint32_t id) {
  // A directory is a 16-byte header, whose last two words count the named and the numbered
  // entries, followed by 8-byte entries, named ones first. The loop runs over both kinds.
  const auto named = bytes.U16(root + directory + 12);
  const auto numbered = bytes.U16(root + directory + 14);
  if (!named || !numbered) return std::nullopt;
  for (std::uint32_t index = 0; index < std::uint32_t{*named} + *numbered; ++index) {
    const std::uint64_t entry = root + directory + 16 + 8 * std::uint64_t{index};
    const auto name = bytes.U32(entry);
    const auto target = bytes.U32(entry + 4);
    // The counts come from the file and may promise more entries than it holds; the first
    // unreadable one ends the search.
    if (!name || !target) return std::nullopt;
    if (*name == id) return target;
  }
  return std::nullopt;
}

// Walks type → name → language down to the data entry of the patch library resource.
std::optional<std::pair<std::uint32_t, std::uint32_t>> FindLibraryResource(const FileBytes& bytes,
                                                                           std::uint64_t root) {
  // Exactly three levels are read, so directories that point back at each other cannot cause an
  // endless walk. Any missing or wrongly typed level gives nothing, which ReadImageLayout treats
  // as "no library", not as an error.
  std::uint32_t directory = 0;
  for (const std::uint32_t id : {kLibraryType, kLibraryName}) {
    const auto entry = FindResourceEntry(bytes, root, directory, id);
    if (!entry || (*entry & kSubdirectoryFlag) == 0) return std::nullopt;
    directory = *entry & ~kSubdirectoryFlag;
  }
  const auto data = FindResourceEntry(bytes, root, directory, kLibraryLanguage);
  if (!data || (*data & kSubdirectoryFlag) != 0) return std::nullopt;
  // The data entry holds an address of the loaded image, then a size. The address is not relative
  // to the root, so the caller still has to map it with FileOffsetOf.
  const auto rva = bytes.U32(root + *data);
  const auto size = bytes.U32(root + *data + 4);
  if (!rva || !size) return std::nullopt;
  return std::pair{*rva, *size};
}

// The OffsetToData word of the first entry of the resource directory at `directory`.
std::optional<std::uint32_t> FirstResourceEntry(const FileBytes& bytes, std::uint64_t root,
                                                std::uint32_t directory) {
  const auto named = bytes.U16(root + directory + 12);
  const auto numbered = bytes.U16(root + directory + 14);
  if (!named || !numbered || *named + *numbered == 0) return std::nullopt;
  // Skips the 16-byte header and the entry's id word, so whichever language comes first is taken.
  return bytes.U32(root + directory + 16 + 4);
}

ImageLayoutResult Refuse(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

ImageLayoutResult ReadImageLayout(std::span<const std::uint8_t> file) {
  MemoryReadFile image(file);
  PeProblem problem = PeProblem::kNone;
  const Result<PeHeaders> headers = ReadPeHeaders(image, problem);
  // Every problem but kNone returns here, so `headers` is used below only when none was reported.
  switch (problem) {
    case PeProblem::kNone:
      break;
    case PeProblem::kNoDosSignature:
      return Refuse("it does not start with \"MZ\"");
    case PeProblem::kNoPeSignature:
      return Refuse("it has no PE signature");
    case PeProblem::kHeadersCut:
    case PeProblem::kUnreadable:  // not from bytes in memory
      return Refuse("its headers are cut short");
    case PeProblem::kUnknownOptionalHeader:
      return Refuse("its optional header is unknown");
    case PeProblem::kOptionalHeaderCut:
      return Refuse("its optional header is cut short");
    case PeProblem::kSectionTableCut:
      return Refuse("its section table is cut short");
  }
  // Every directory the header counts must lie inside it.
  if (headers->directories.size() != headers->declaredDirectories) {
    return Refuse("its optional header is cut short");
  }

  ImageLayout layout;
  layout.imageEnd = headers->sizeOfHeaders;
  std::vector<Section> sections;
  for (const PeSectionHeader& header : headers->sections) {
    // A section without raw data occupies no file bytes, so its raw offset must not push the image
    // end out.
    if (header.rawSize == 0) continue;
    const Section section{header.virtualAddress, header.virtualSize, header.rawSize,
                          header.rawOffset};
    // Widened to 64 bits before adding: two 32-bit values near their maximum would wrap to a small
    // end and pass the size check below.
    layout.imageEnd = std::max(layout.imageEnd, std::uint64_t{section.rawOffset} + section.rawSize);
    sections.push_back(section);
  }
  // The certificate table sits in the file after the sections; its address is a file offset.
  const PeDirectory certificate = headers->Directory(kPeCertificateDirectory);
  layout.certificateSize = certificate.size;
  if (certificate.size != 0) {
    layout.imageEnd =
        std::max(layout.imageEnd, std::uint64_t{certificate.address} + certificate.size);
  }
  const FileBytes bytes(file);
  // Must come after all extents are collected. From here on each kept section's raw data is known
  // to lie in the file, so offsets from FileOffsetOf need no further check.
  if (layout.imageEnd > bytes.size()) {
    return Refuse("its image ends at byte " + std::to_string(layout.imageEnd) +
                  " but the file has only " + std::to_string(bytes.size()));
  }

  // An image without resources is still a valid layout; it just has no libraryOffset.
  const PeDirectory resources = headers->Directory(kPeResourceDirectory);
  if (resources.size != 0) {
    const auto root = FileOffsetOf(sections, resources.address, resources.size);
    if (!root) return Refuse("its resource directory lies outside its sections");
    if (const auto library = FindLibraryResource(bytes, *root)) {
      const auto offset = FileOffsetOf(sections, library->first, library->second);
      if (!offset) return Refuse("its patch library resource lies outside its sections");
      layout.libraryOffset = *offset;
      layout.librarySize = library->second;
    }
  }
  return {layout, {}};
}

std::optional<std::span<const std::uint8_t>> VersionResourceOf(std::span<const std::uint8_t> file) {
  constexpr std::uint32_t kVersionType = 16, kVersionName = 1;
  MemoryReadFile image(file);
  PeProblem problem;
  const Result<PeHeaders> headers = ReadPeHeaders(image, problem);
  if (!headers.ok()) return std::nullopt;
  std::vector<Section> sections;
  for (const PeSectionHeader& header : headers->sections) {
    // Sections without raw data are kept here, which does no harm because FileOffsetOf passes over
    // them.
    sections.push_back(
        {header.virtualAddress, header.virtualSize, header.rawSize, header.rawOffset});
  }
  const PeDirectory resources = headers->Directory(kPeResourceDirectory);
  const auto root = FileOffsetOf(sections, resources.address, resources.size);
  if (resources.size == 0 || !root) return std::nullopt;
  const FileBytes bytes(file);
  std::uint32_t directory = 0;
  for (const std::uint32_t id : {kVersionType, kVersionName}) {
    const auto entry = FindResourceEntry(bytes, *root, directory, id);
    if (!entry || (*entry & kSubdirectoryFlag) == 0) return std::nullopt;
    directory = *entry & ~kSubdirectoryFlag;
  }
  const auto data = FirstResourceEntry(bytes, *root, directory);
  if (!data || (*data & kSubdirectoryFlag) != 0) return std::nullopt;
  const auto rva = bytes.U32(*root + *data);
  const auto size = bytes.U32(*root + *data + 4);
  if (!rva || !size) return std::nullopt;
  const auto offset = FileOffsetOf(sections, *rva, *size);
  // No image end was checked on this path, so a section may claim raw data beyond the file. This
  // test keeps the subspan below within bounds.
  if (!offset || *offset > file.size() || *size > file.size() - *offset) return std::nullopt;
  // The result points into `file` and is valid only as long as those bytes are.
  return file.subspan(std::size_t(*offset), *size);
}

bool IsWellFormedLibraryResource(std::span<const std::uint8_t> file, const ImageLayout& layout) {
  if (!layout.libraryOffset) return false;
  const FileBytes bytes(file);
  const auto length = bytes.U32(*layout.libraryOffset);
  // The size test comes first so that the subtraction cannot wrap. A resource of 0x104 bytes must
  // start with the length 0x100; an unreadable length compares unequal. 0x5A4D is "MZ" read as a
  // little-endian word.
  return layout.librarySize >= 4 && length == layout.librarySize - 4 &&
         bytes.U16(*layout.libraryOffset + 4) == 0x5A4D;
}

}  // namespace tilv2
