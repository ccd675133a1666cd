// Reading a Windows executable's (PE) headers without loading it: the DOS header's pointer, the
// COFF header, the optional header of either form (PE32 for 32-bit images, PE32+ for 64-bit
// ones) with its data directories, and the section table. Every read is checked against the
// file's size first: a cut or malformed file is refused with what is wrong, never read past.
// The trailer, the x86 transform's layout and the release tool read images through it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/file_system.h"
#include "engine/common/result.h"

namespace tilv2 {

enum class PeFormat : uint16_t { kPe32 = 0x10B, kPe32Plus = 0x20B };

inline constexpr uint16_t kPeMachineI386 = 0x14C;
inline constexpr uint16_t kPeMachineAmd64 = 0x8664;
inline constexpr uint32_t kPeSectionHeaderBytes = 40;

// Data directory indices.
inline constexpr uint32_t kPeResourceDirectory = 2;
inline constexpr uint32_t kPeCertificateDirectory = 4;  // its address is a file offset
inline constexpr uint32_t kPeRelocationDirectory = 5;

struct PeDirectory {
  uint32_t address = 0;  // an address of the loaded image (but for the certificate table)
  uint32_t size = 0;
};

struct PeSectionHeader {
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawOffset = 0;
  uint32_t characteristics = 0;
};

struct PeHeaders {
  uint64_t signatureOffset = 0;  // "PE\0\0", where the DOS header points
  uint16_t machine = 0;
  PeFormat format = PeFormat::kPe32;
  uint16_t optionalHeaderSize = 0;
  uint64_t imageBase = 0;  // 32 bits in a PE32 image
  uint32_t sizeOfHeaders = 0;
  // NumberOfRvaAndSizes as the header says it; `directories` holds those of them that lie
  // inside the optional header.
  uint32_t declaredDirectories = 0;
  std::vector<PeDirectory> directories;
  uint64_t sectionTableOffset = 0;
  std::vector<PeSectionHeader> sections;

  // Directory `index`; zeros when the image has none there.
  PeDirectory Directory(uint32_t index) const {
    return index < directories.size() ? directories[index] : PeDirectory{};
  }
  // One past the section table: where the headers the reader read end.
  uint64_t SectionTableEnd() const {
    return sectionTableOffset + uint64_t{kPeSectionHeaderBytes} * sections.size();
  }
};

// What is wrong with a file that is not read as a PE image.
enum class PeProblem {
  kNone,
  kNoDosSignature,         // it does not start with "MZ"
  kNoPeSignature,          // no "PE\0\0" where the DOS header points, or no pointer
  kHeadersCut,             // the COFF header or the optional header runs past the file
  kUnknownOptionalHeader,  // neither PE32 nor PE32+
  kOptionalHeaderCut,      // the optional header ends before its directory count
  kSectionTableCut,        // the section table runs past the file
  kUnreadable,             // a read failed (the status says how)
};

// The headers of the PE image in `file`: kUnsupported with `problem` set when the file is not
// one, or the read's status (problem kUnreadable) when the file cannot be read.
Result<PeHeaders> ReadPeHeaders(ReadFile& file, PeProblem& problem);

}  // namespace tilv2
