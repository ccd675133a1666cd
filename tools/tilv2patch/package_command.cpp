// tilv2patch package UPDATER PATCH_DATA -o OUTPUT: the linked updater + the patch data → the
// shipped updater file.
#include "package_command.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "trailer.h"

namespace tilv2 {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kCertificateDirectory = 4;
constexpr std::uint32_t kSectionHeaderBytes = 40;
constexpr std::uint32_t kLibraryType = 20530;
constexpr std::uint32_t kLibraryName = 19274;
constexpr std::uint32_t kLibraryLanguage = 1033;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr std::size_t kCopyChunkBytes = 1 << 20;

// Little-endian reads that fail, rather than read past the end, outside the file.
class FileBytes {
 public:
  explicit FileBytes(std::span<const std::uint8_t> data) : data_(data) {}

  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  std::optional<std::uint16_t> U16(std::uint64_t offset) const {
    if (!Has(offset, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(data_[offset] | data_[offset + 1] << 8);
  }
  std::optional<std::uint32_t> U32(std::uint64_t offset) const {
    if (!Has(offset, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(data_[offset]) |
           static_cast<std::uint32_t>(data_[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data_[offset + 2]) << 16 |
           static_cast<std::uint32_t>(data_[offset + 3]) << 24;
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
  for (const std::uint32_t id : {kLibraryType, kLibraryName}) {
    const auto entry = FindResourceEntry(bytes, root, directory, id);
    if (!entry || (*entry & kSubdirectoryFlag) == 0) return std::nullopt;
    directory = *entry & ~kSubdirectoryFlag;
  }
  const auto data = FindResourceEntry(bytes, root, directory, kLibraryLanguage);
  if (!data || (*data & kSubdirectoryFlag) != 0) return std::nullopt;
  const auto rva = bytes.U32(root + *data);
  const auto size = bytes.U32(root + *data + 4);
  if (!rva || !size) return std::nullopt;
  return std::pair{*rva, *size};
}

ImageLayoutResult Refuse(std::string error) { return {std::nullopt, std::move(error)}; }

// The same path once resolved, or two names (hard or symbolic links) of one file.
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code errorA;
  std::error_code errorB;
  const fs::path canonicalA = fs::weakly_canonical(a, errorA);
  const fs::path canonicalB = fs::weakly_canonical(b, errorB);
  if (!errorA && !errorB && canonicalA == canonicalB) return true;
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

int Fail(std::ostream& err, const std::string& message) {
  err << "tilv2patch package: " << message << "\n";
  return cli::kExitFailed;
}

// Writes the updater, the patch data and the trailer into `temporary`; an error text or "".
std::string WritePackage(const std::vector<std::uint8_t>& updater, const fs::path& dataPath,
                         const fs::path& temporary, std::uint32_t& dataLength,
                         std::uint32_t& dataCrc) {
  std::ifstream data(dataPath, std::ios::binary);
  if (!data) return "cannot open the patch data " + dataPath.string();
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot create " + temporary.string();
  out.write(reinterpret_cast<const char*>(updater.data()),
            static_cast<std::streamsize>(updater.size()));

  std::vector<char> chunk(kCopyChunkBytes);
  std::uint64_t length = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  while (data) {
    data.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(data.gcount());
    if (got == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(got));
    length += got;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
      return "the patch data is larger than 4 GiB - 1 bytes, which the trailer cannot describe";
    }
    out.write(chunk.data(), static_cast<std::streamsize>(got));
  }
  if (data.bad()) return "cannot read the patch data " + dataPath.string();

  const TrailerInfo trailer{static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(crc),
                            static_cast<std::uint32_t>(updater.size())};
  const Bytes trailerBytes = WriteTrailer(trailer);
  out.write(reinterpret_cast<const char*>(trailerBytes.data()),
            static_cast<std::streamsize>(trailerBytes.size()));
  dataLength = trailer.dataLength;
  dataCrc = trailer.dataCrc32;
  out.close();
  if (!out) return "cannot write " + temporary.string();
  return {};
}

}  // namespace

ImageLayoutResult ReadImageLayout(std::span<const std::uint8_t> file) {
  const FileBytes bytes(file);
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
  const std::uint64_t directoryCountAt = optional + (*magic == kPe32Magic ? 92 : 108);
  const auto directoryCount = bytes.U32(directoryCountAt);
  const auto headersSize = bytes.U32(optional + 60);
  if (!directoryCount || !headersSize || directoryCountAt + 4 > optional + *optionalSize ||
      std::uint64_t{*directoryCount} * 8 > optional + *optionalSize - directoryCountAt - 4) {
    return Refuse("its optional header is cut short");
  }
  const auto directory = [&](std::uint32_t index) -> std::pair<std::uint32_t, std::uint32_t> {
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
    if (section.rawSize == 0) continue;
    layout.imageEnd = std::max(layout.imageEnd, std::uint64_t{section.rawOffset} + section.rawSize);
    sections.push_back(section);
  }
  // The certificate table sits in the file after the sections; its address is a file offset.
  const auto [certificateOffset, certificateSize] = directory(kCertificateDirectory);
  if (certificateSize != 0) {
    layout.imageEnd = std::max(layout.imageEnd, std::uint64_t{certificateOffset} + certificateSize);
  }
  if (layout.imageEnd > bytes.size()) {
    return Refuse("its image ends at byte " + std::to_string(layout.imageEnd) +
                  " but the file has only " + std::to_string(bytes.size()));
  }

  const auto [resourceRva, resourceSize] = directory(kResourceDirectory);
  if (resourceSize != 0) {
    const auto root = FileOffsetOf(sections, resourceRva, resourceSize);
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

namespace cli {

int RunPackage(Arguments args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> inputs;
  std::optional<std::string> output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (i + 1 == args.size() || output) return UsageError("package", err, "-o needs one path");
      output = args[++i];
    } else {
      inputs.push_back(args[i]);
    }
  }
  if (inputs.size() != 2 || !output) return UsageError("package", err);
  const fs::path updaterPath(inputs[0]);
  const fs::path dataPath(inputs[1]);
  const fs::path outputPath(*output);
  fs::path temporary = outputPath;
  temporary += ".partial";
  for (const fs::path& input : {updaterPath, dataPath}) {
    // The output is written to `temporary` first and then renamed over OUTPUT.
    for (const fs::path& written : {outputPath, temporary}) {
      if (SameFile(written, input)) {
        return Fail(err, "the output " + written.string() + " is the input " + input.string() +
                             "; write the shipped file to a new path");
      }
    }
  }

  const auto updater = ReadWholeFile(updaterPath);
  if (!updater) return Fail(err, "cannot read the updater " + updaterPath.string());
  const ImageLayoutResult read = ReadImageLayout(*updater);
  if (!read.layout) {
    return Fail(err, updaterPath.string() + " is not a Windows executable: " + read.error);
  }
  const ImageLayout& layout = *read.layout;
  if (updater->size() > layout.imageEnd) {
    return Fail(
        err, updaterPath.string() + " is " + std::to_string(updater->size()) +
                 " bytes, but its image ends at byte " + std::to_string(layout.imageEnd) +
                 ": something follows its last section (a COFF symbol table, or patch data "
                 "appended before). Package the updater as linked with -s, so that the patch data "
                 "follows the image directly.");
  }
  if (!layout.libraryOffset) {
    return Fail(err, updaterPath.string() +
                         " carries no patch library resource (type 20530, name 19274, language "
                         "1033); build it together with the patch library.");
  }
  const FileBytes bytes(*updater);
  const auto libraryLength = bytes.U32(*layout.libraryOffset);
  if (layout.librarySize < 4 || libraryLength != layout.librarySize - 4 ||
      bytes.U16(*layout.libraryOffset + 4) != 0x5A4D) {
    return Fail(err, updaterPath.string() +
                         " carries a malformed patch library resource: it must be a length word "
                         "and then exactly that many bytes of a DLL.");
  }
  if (updater->size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(err, "the updater is larger than the trailer's 32-bit offset can describe");
  }

  std::uint32_t dataLength = 0;
  std::uint32_t dataCrc = 0;
  const std::string error = WritePackage(*updater, dataPath, temporary, dataLength, dataCrc);
  std::error_code ignored;
  if (!error.empty()) {
    fs::remove(temporary, ignored);
    return Fail(err, error);
  }
  fs::permissions(temporary, fs::status(updaterPath, ignored).permissions(), ignored);
  std::error_code renamed;
  fs::rename(temporary, outputPath, renamed);
  if (renamed) {
    fs::remove(temporary, ignored);
    return Fail(
        err, "cannot move the finished file to " + outputPath.string() + ": " + renamed.message());
  }
  char crcText[9];
  std::snprintf(crcText, sizeof crcText, "%08x", dataCrc);
  out << "packaged " << outputPath.string() << ": image " << updater->size()
      << " bytes, patch data " << dataLength << " bytes (CRC-32 " << crcText << ")\n";
  return kExitOk;
}

}  // namespace cli
}  // namespace tilv2
