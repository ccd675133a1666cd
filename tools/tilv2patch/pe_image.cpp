// The PE reader of pe_image.h: DOS header, COFF header, optional header, section table,
// certificate table and the resource tree down to the patch library's data entry.
#include "pe_image.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "interface/library_resource.h"
#include "interface/little_endian.h"

namespace tilv2 {
namespace {

// Finds where a PE image ends in its file and where the patch library resource lies, from the
// file's bytes alone. ReadImageLayout runs first: it checks the headers, gathers the sections that
// have raw data, takes the furthest end as the image's end, and only then follows the resource
// tree through FindLibraryResource. FileOffsetOf turns the loaded addresses met there into file
// offsets, so the section list must be filled before it is called. IsWellFormedLibraryResource
// then checks the resource's content with the layout that ReadImageLayout returned for the same
// bytes.
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kCertificateDirectory = 4;
constexpr std::uint32_t kSectionHeaderBytes = 40;
constexpr std::uint32_t kLibraryType = kPatchLibraryType;
constexpr std::uint32_t kLibraryName = kPatchLibraryName;
constexpr std::uint32_t kLibraryLanguage = kPatchLibraryLanguage;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;

// Little-endian reads that fail, rather than read past the end, outside the file.
class FileBytes {
 public:
  explicit FileBytes(std::span<const std::uint8_t> data) : data_(data) {}

  // The length is compared with what remains after the offset, not added to it, so that a huge
  // offset or length cannot wrap round and pass. An offset equal to the file's size holds only a
  // length of 0.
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
  // Goes by the raw size, since bytes that exist only in memory have no place in the file. A
  // section loaded at 0x1000 with 0x200 raw bytes at file offset 0x400 maps 0x1060 to 0x460; a
  // length above 0x1A0 from there would leave the section and gives nothing.
  for (const Section& section : sections) {
    const std::uint64_t start = section.virtualAddress;
    if (rva < start || rva - start >= section.rawSize) continue;
    if (length > section.rawSize - (rva - start)) return std::nullopt;
    return std::uint64_t{section.rawOffset} + (rva - start);
  }
  return std::nullopt;
}

// In the resource directory at `directory` (an offset from the resource root), the entry with
// the numeric id; the entry's OffsetToData word.
std::optional<std::uint32_t> FindResourceEntry(const FileBytes& bytes, std::uint64_t root,
                                               std::uint32_t directory, std::uint32_t id) {
  // A directory is a 16-byte header, with its two entry counts at 12 and 14, and then 8-byte
  // entries. Named and numbered entries are scanned as one run: a named entry has the top bit set
  // in its first word, so it cannot equal the small ids looked for here.
  const auto named = bytes.U16(root + directory + 12);
  const auto numbered = bytes.U16(root + directory + 14);
  if (!named || !numbered) return std::nullopt;
  for (std::uint32_t index = 0; index < std::uint32_t{*named} + *numbered; ++index) {
    const std::uint64_t entry = root + directory + 16 + 8 * std::uint64_t{index};
    const auto name = bytes.U32(entry);
    const auto target = bytes.U32(entry + 4);
    if (!name || !target) return std::nullopt;
    if (*name == id) return target;
  }
  return std::nullopt;
}

// Walks type → name → language down to the data entry of the patch library resource.
std::optional<std::pair<std::uint32_t, std::uint32_t>> FindLibraryResource(const FileBytes& bytes,
                                                                           std::uint64_t root) {
  std::uint32_t directory = 0;
  // The first two levels must lead to another directory and the language level to a data entry.
  // The depth is fixed, so a tree that points back into itself cannot loop.
  for (const std::uint32_t id : {kLibraryType, kLibraryName}) {
    const auto entry = FindResourceEntry(bytes, root, directory, id);
    if (!entry || (*entry & kSubdirectoryFlag) == 0) return std::nullopt;
    directory = *entry & ~kSubdirectoryFlag;
  }
  const auto data = FindResourceEntry(bytes, root, directory, kLibraryLanguage);
  if (!data || (*data & kSubdirectoryFlag) != 0) return std::nullopt;
  // Offsets inside the tree count from the resource root, but the data entry holds an address of
  // the loaded image, which the caller still has to map through the sections.
  const auto rva = bytes.U32(root + *data);
  const auto size = bytes.U32(root + *data + 4);
  if (!rva || !size) return std::nullopt;
  return std::pair{*rva, *size};
}

ImageLayoutResult Refuse(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

ImageLayoutResult ReadImageLayout(std::span<const std::uint8_t> file) {
  const FileBytes bytes(file);
  // A read that failed is an empty optional, which differs from every value, so a file too short
  // for the signature is refused here as well.
  if (bytes.U16(0) != 0x5A4D) return Refuse("it does not start with \"MZ\"");
  const auto peOffset = bytes.U32(0x3C);
  if (!peOffset || bytes.U32(*peOffset) != 0x00004550u) return Refuse("it has no PE signature");
  const std::uint64_t coff = std::uint64_t{*peOffset} + 4;
  const auto sectionCount = bytes.U16(coff + 2);
  const auto optionalSize = bytes.U16(coff + 16);
  const std::uint64_t optional = coff + 20;
  const auto magic = bytes.U16(optional);
  if (!sectionCount || !optionalSize || !magic || !bytes.Has(optional, *optionalSize)) {
    return Refuse("its headers are cut short");
  }
  if (*magic != kPe32Magic && *magic != kPe32PlusMagic)
    return Refuse("its optional header is unknown");
  // The directory count sits 16 bytes later in PE32+ because some of the fields before it are 64
  // bits wide. The size of the headers is at 60 in both forms.
  const std::uint64_t directoryCountAt = optional + (*magic == kPe32Magic ? 92 : 108);
  const auto directoryCount = bytes.U32(directoryCountAt);
  const auto headersSize = bytes.U32(optional + 60);
  // The count field must itself fit before the space behind it is worked out, or the unsigned
  // subtraction would wrap. A PE32 optional header of 224 bytes leaves 224 - 92 - 4 = 128 bytes,
  // room for 16 directories.
  if (!directoryCount || !headersSize || directoryCountAt + 4 > optional + *optionalSize ||
      std::uint64_t{*directoryCount} * 8 > optional + *optionalSize - directoryCountAt - 4) {
    return Refuse("its optional header is cut short");
  }
  const auto directory = [&](std::uint32_t index) -> std::pair<std::uint32_t, std::uint32_t> {
    // A directory beyond the stated count reads as absent. The others can be dereferenced
    // unchecked, since the whole optional header was found to be inside the file.
    if (index >= *directoryCount) return {0, 0};
    const std::uint64_t at = directoryCountAt + 4 + 8 * std::uint64_t{index};
    return {*bytes.U32(at), *bytes.U32(at + 4)};
  };

  ImageLayout layout;
  layout.imageEnd = *headersSize;
  std::vector<Section> sections;
  const std::uint64_t table = optional + *optionalSize;
  if (!bytes.Has(table, std::uint64_t{*sectionCount} * kSectionHeaderBytes)) {
    return Refuse("its section table is cut short");
  }
  for (std::uint32_t index = 0; index < *sectionCount; ++index) {
    const std::uint64_t header = table + index * std::uint64_t{kSectionHeaderBytes};
    Section section{*bytes.U32(header + 12), *bytes.U32(header + 8), *bytes.U32(header + 16),
                    *bytes.U32(header + 20)};
    // A section without raw data takes no room in the file, so its raw offset must not move the
    // image's end.
    if (section.rawSize == 0) continue;
    layout.imageEnd = std::max(layout.imageEnd, std::uint64_t{section.rawOffset} + section.rawSize);
    sections.push_back(section);
  }
  // The certificate table sits in the file after the sections; its address is a file offset.
  const auto [certificateOffset, certificateSize] = directory(kCertificateDirectory);
  layout.certificateSize = certificateSize;
  if (certificateSize != 0) {
    layout.imageEnd = std::max(layout.imageEnd, std::uint64_t{certificateOffset} + certificateSize);
  }
  // Bytes after the image are allowed, only missing ones are refused. Passing this also puts each
  // kept section's raw data inside the file, which the offsets from FileOffsetOf rely on.
  if (layout.imageEnd > bytes.size()) {
    return Refuse("its image ends at byte " + std::to_string(layout.imageEnd) +
                  " but the file has only " + std::to_string(bytes.size()));
  }

  const auto [resourceRva, resourceSize] = directory(kResourceDirectory);
  if (resourceSize != 0) {
    const auto root = FileOffsetOf(sections, resourceRva, resourceSize);
    if (!root) return Refuse("its resource directory lies outside its sections");
    // An image without the library is still a valid layout: libraryOffset stays empty and the
    // caller decides what that means.
    if (const auto library = FindLibraryResource(bytes, *root)) {
      const auto offset = FileOffsetOf(sections, library->first, library->second);
      if (!offset) return Refuse("its patch library resource lies outside its sections");
      layout.libraryOffset = *offset;
      layout.librarySize = library->second;
    }
  }
  return {layout, {}};
}

bool IsWellFormedLibraryResource(std::span<const std::uint8_t> file, const ImageLayout& layout) {
  if (!layout.libraryOffset) return false;
  const FileBytes bytes(file);
  const auto length = bytes.U32(*layout.libraryOffset);
  // The size is tested first so that the subtraction cannot wrap. A resource of 104 bytes must
  // begin with the length 100.
  return layout.librarySize >= 4 && length == layout.librarySize - 4 &&
         bytes.U16(*layout.libraryOffset + 4) == 0x5A4D;
}

}  // namespace tilv2
