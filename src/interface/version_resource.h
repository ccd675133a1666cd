// The installed build's version text as the updater reads it from the game executable's
// version resource, and as the release tool reads it to name a build, so that a patch's build
// names are the versions the updater sees. Header-only, no system header.
//
// The updater reads the resource with GetFileVersionInfoA into a buffer of kVersionInfoBytes
// (a longer resource is cut there) and takes the value after the first "ProductVersion" key in
// it; the tool does the same with the resource's bytes from the executable's file.
#pragma once

#include <cstddef>

inline constexpr std::size_t kVersionInfoBytes = 4096;

// Finds the ProductVersion value in a version resource read into a buffer: the first occurrence
// of the key "ProductVersion" as 14 UTF-16LE units at any byte offset (odd ones too) from 0 to
// size - 29, then the value 30 bytes after the key's first byte, one character per 16-bit unit
// (its low byte) up to the first unit whose low byte is 0. The key's own terminator is not
// looked at, nor any length the resource gives. False when there is no key, when the value
// does not end within the buffer, or when it does not fit in capacity bytes with its
// terminator; out is then left unchanged.
inline bool FindProductVersionValue(const unsigned char* buffer, std::size_t size, char* out,
                                    std::size_t capacity) {
  constexpr char kKey[] = "ProductVersion";
  constexpr std::size_t kKeyUnits = sizeof kKey - 1;  // 14 units, 28 bytes
  constexpr std::size_t kKeyBytes = kKeyUnits * 2;
  constexpr std::size_t kValueOffset = kKeyBytes + 2;  // after the key's own terminator
  if (size < kKeyBytes || capacity == 0) return false;
  for (std::size_t offset = 0; offset + kKeyBytes < size; ++offset) {
    bool key = true;
    for (std::size_t unit = 0; key && unit < kKeyUnits; ++unit) {
      key = buffer[offset + unit * 2] == static_cast<unsigned char>(kKey[unit]) &&
            buffer[offset + unit * 2 + 1] == 0;
    }
    if (!key) continue;
    std::size_t length = 0;
    for (std::size_t at = offset + kValueOffset; at + 1 < size; at += 2, ++length) {
      if (buffer[at] == 0) {
        if (length + 1 > capacity) return false;
        const unsigned char* value = buffer + offset + kValueOffset;
        for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(value[i * 2]);
        out[length] = '\0';
        return true;
      }
    }
    return false;  // the first hit wins, and its value runs past the buffer
  }
  return false;
}
