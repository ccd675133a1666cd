// The registry edition codes of the two editions, and the lookup of a region code.
#pragma once

#include <cstddef>

inline constexpr std::size_t kEditionGroupCount = 2;
inline constexpr std::size_t kEditionRowCount = 7;
inline constexpr std::size_t kEditionSlotBytes = 512;

// EditionTable[group][row]: a zero-terminated code in a zeroed 512-byte slot; group 0 is the
// DVD edition, group 1 the CD edition.
extern char EditionTable[kEditionGroupCount][kEditionRowCount][kEditionSlotBytes];

// Fills the table: group 0 rows 1 to 7, then group 1 rows 1 to 7.
void FillEditionTable();

// The group of the first row equal to code (byte for byte, case counts), or -1 when none is.
int FindEditionGroup(const char* code);
