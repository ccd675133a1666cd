// Synthetic 32-bit PE programs for the x86 transform tests: functions that call and jump to
// each other (rel32) and a table of absolute pointers to them listed in the base relocation
// table (abs32), linked into a small but well-formed PE32 image.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/byte_io.h"

namespace tilv2::testing {

struct SyntheticFunction {
  Bytes filler;                 // instruction bytes between the branches (no E8/E9/0F)
  std::vector<uint32_t> calls;  // indices of the functions it calls, in order
};

struct SyntheticProgram {
  std::vector<SyntheticFunction> functions;
  std::vector<uint32_t> pointers;  // the pointer table: a function index per slot
};

SyntheticProgram MakeProgram(uint32_t seed, size_t functionCount);
// A copy of `program` with a new function inserted before function `at`; every call and
// pointer still names the same function as before.
SyntheticProgram WithInsertedFunction(const SyntheticProgram& program, size_t at, uint32_t seed);

inline constexpr uint32_t kSyntheticImageBase = 0x400000;
// Headers, .text (code), .data (the pointer table), .reloc.
Bytes LinkPeImage(const SyntheticProgram& program);

}  // namespace tilv2::testing
