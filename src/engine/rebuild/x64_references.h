// What the reference scan (x86_references.h) finds in an x86-64 image (x64_layout.h) where it
// differs from a 32-bit one:
//   rel32   CALL (E8), JMP (E9) and Jcc (0F 80..8F) into executable code, as in 32-bit code,
//           and RIP-relative operands (ModRM mod 00, r/m 101: the displacement is relative to
//           the end of its field) of the common instructions that take no immediate after it,
//           naming any address of the image
//   abs64   the low half of each 64-bit absolute address listed in the image: the DIR64
//           entries of a PE32+ base relocation table; for ELF, each R_X86_64_RELATIVE entry of
//           .rela.dyn names three (its own offset and addend fields, and the field it relocates
//           where the file holds the addend there); an ELF executable linked at 64 KiB or more
//           without a relocation table (a static one) lists none, and each 8-aligned 8-byte
//           value of its segments that are not executable that names a place of the image is
//           taken for one
// Both are then the 4-byte references of X86Reference (rel32; abs32 on the low half, against
// the low half of the image base): the predictor treats them as it treats those of 32-bit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/common/result.h"
#include "engine/format/pe_layout.h"
#include "engine/rebuild/chunked_reader.h"

namespace tilv2 {

// An x86-64 image has about twice the references of a 32-bit one of its size, and large ones
// are common: at most 2^24 (128 MiB of references).
inline constexpr size_t kMaxX64References = 1u << 24;

// Where a candidate reference begins at some position of code: its field's distance from the
// position (0: none), and whether its target must be executable code (else any address of the
// image).
struct CodeCandidate {
  unsigned fieldAt = 0;
  bool code = false;
};
inline constexpr size_t kX64CandidateBytes = 7;  // 0F, opcode, ModRM, displacement

// The candidate at bytes[0] (`available` >= 5 bytes readable, at most kX64CandidateBytes
// looked at); the field itself may reach past `available` (the caller checks it).
CodeCandidate X64CandidateAt(const uint8_t* bytes, size_t available);

// How many of the first `size` bytes begin no candidate (X64CandidateAt); a byte is looked at
// only with the byte after it, so the last byte is never passed over.
size_t X64BytesBeginningNoCandidate(const uint8_t* bytes, size_t size);

// Appends the file offsets of the low halves of the image's 64-bit absolute addresses (see
// above), each 8-byte field within one section's extent, in table order. kUnsupported past
// kMaxX64References. Reads the relocation table only where it lies whole in one section; a
// table cut short ends where it does.
Status X64AbsoluteFields(ChunkedReader& reader, const PeLayout& layout,
                         std::vector<uint32_t>& fields);

}  // namespace tilv2
