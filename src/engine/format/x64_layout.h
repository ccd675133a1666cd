// The layout of an x86-64 image as the x64 transform sees it (docs/patch-format.md, the
// x86-64 transform): a PE32+ image for the AMD64 machine, or an x86-64 ELF executable or shared
// object, read into the same PeLayout the x86 transform uses. An ELF file's loadable segments
// are its sections there, at addresses relative to the lowest segment's page; its .rela.dyn
// (from the dynamic segment) is the table of absolute addresses.
#pragma once

#include "engine/common/file_system.h"
#include "engine/common/result.h"
#include "engine/format/pe_layout.h"

namespace tilv2 {

// The bytes of an ELF dynamic segment read for its relocation entries, at most.
inline constexpr uint64_t kMaxElfDynamicBytes = 64u << 10;

// A PE32+ image (machine 0x8664, magic 0x20b) or a little-endian ELF64 file for x86-64
// (e_machine 62, ET_EXEC or ET_DYN) smaller than 2 GiB whose section table or program headers
// lie in its first 4096 bytes, with 1 to kMaxPeSections sections (loadable segments), every
// address within 2^32 of the base. Anything else is kUnsupported (the transform is not used
// for it).
Result<PeLayout> ParseX64Layout(ReadFile& file);

}  // namespace tilv2
