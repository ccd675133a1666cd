// Reading the installed build: the ProductVersion text inside a version resource, and its numbers.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kVersionInfoBytes = 4096;

// Finds the ProductVersion value in a version resource read into a buffer: the first occurrence
// of the key "ProductVersion" as 14 UTF-16LE units at any byte offset (odd ones too) from 0 to
// size - 29, then the value 30 bytes after the key's first byte, one character per 16-bit unit
// (its low byte) up to the first unit whose low byte is 0. False when there is no key, when the
// value does not end within the buffer, or when it does not fit in capacity bytes with its
// terminator; out is then left unchanged.
bool FindProductVersionValue(const unsigned char* buffer, std::size_t size, char* out,
                             std::size_t capacity);

// The four numbers of a version text read as "%d.%d.%d.%d": each is optional white space, an
// optional sign and decimal digits, and they are separated by single dots. Parsing stops at the
// first character that does not fit; numbers not reached stay 0. Values beyond the 32-bit range
// are clamped to it.
struct VersionNumbers {
  std::int32_t part[4] = {0, 0, 0, 0};
};
VersionNumbers ParseVersionNumbers(const char* text);
