// Synthetic x86-64 programs for the x64 transform tests: the functions of a SyntheticProgram
// (synthetic_pe.h) as 64-bit code that calls and jumps to each other (rel32), loads from its
// pointer table and takes function addresses RIP-relative, with the table's 64-bit absolute
// pointers listed for relocation, linked into a small well-formed PE32+ image or x86-64 ELF
// shared object.
#pragma once

#include <cstdint>

#include "engine/common/byte_io.h"
#include "engine/testing/synthetic_pe.h"

namespace tilv2::testing {

inline constexpr uint64_t kSyntheticPe32PlusBase = 0x140000000;

// What each function holds per call, in order: E8 rel32, 0F 84 rel32 (to the callee),
// 48 8B 05 disp32 (a pointer table slot) and 48 8D 0D disp32 (the callee); then E9 rel32 back
// to its own start. The filler holds no byte that begins a reference.
inline constexpr size_t kSyntheticX64CallBytes = 5 + 6 + 7 + 7;
// The references a program's code holds: 4 per call and one per function.
size_t SyntheticX64CodeReferences(const SyntheticProgram& program);

// Headers, .text, .data (the pointer table), .reloc (DIR64 entries).
Bytes LinkPe32PlusImage(const SyntheticProgram& program);
// ELF header, program headers and .rela.dyn in a read-only segment, the code in an executable
// one, the pointer table and the dynamic section in a writable one; the table's slots hold the
// addends of their R_X86_64_RELATIVE entries. A static executable instead is linked at
// kSyntheticElfExecutableBase with neither relocations nor a dynamic segment, its slots
// holding their functions' addresses.
enum class ElfKind { kSharedObject, kStaticExecutable };
inline constexpr uint64_t kSyntheticElfExecutableBase = 0x400000;
Bytes LinkElf64Image(const SyntheticProgram& program, ElfKind kind = ElfKind::kSharedObject);

// Where the pieces of a linked ELF image lie (for tests that damage them).
struct SyntheticElfPlaces {
  size_t programHeaders = 64;  // 3 PT_LOAD, then PT_DYNAMIC
  size_t rela = 0;             // .rela.dyn's file offset
  size_t dynamic = 0;          // the dynamic section's file offset
};
SyntheticElfPlaces ElfPlacesOf(const SyntheticProgram& program);

}  // namespace tilv2::testing
