// The ProductVersion search and the parsing of the version text into its four numbers.
#include "core/version_text.h"

#include <climits>
#include <cstring>

namespace {

constexpr char kProductVersionKey[] = "ProductVersion";
constexpr std::size_t kKeyUnits = sizeof kProductVersionKey - 1;  // 14 units, 28 bytes
constexpr std::size_t kKeyBytes = kKeyUnits * 2;
constexpr std::size_t kValueOffset = kKeyBytes + 2;  // after the key's own terminator

bool KeyAt(const unsigned char* at) {
  for (std::size_t unit = 0; unit < kKeyUnits; ++unit) {
    if (at[unit * 2] != static_cast<unsigned char>(kProductVersionKey[unit]) ||
        at[unit * 2 + 1] != 0) {
      return false;
    }
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one "%d" field at *cursor. False, with *cursor unchanged, when there is no number.
bool ReadNumber(const char** cursor, std::int32_t* value) {
  const char* p = *cursor;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!IsDigit(*p)) return false;
  long long magnitude = 0;
  for (; IsDigit(*p); ++p) {
    if (magnitude <= static_cast<long long>(INT_MAX) + 1) magnitude = magnitude * 10 + (*p - '0');
  }
  long long signedValue = negative ? -magnitude : magnitude;
  if (signedValue > INT_MAX) signedValue = INT_MAX;
  if (signedValue < INT_MIN) signedValue = INT_MIN;
  *value = static_cast<std::int32_t>(signedValue);
  *cursor = p;
  return true;
}

}  // namespace

bool FindProductVersionValue(const unsigned char* buffer, std::size_t size, char* out,
                             std::size_t capacity) {
  if (size < kKeyBytes || capacity == 0) return false;
  for (std::size_t offset = 0; offset + kKeyBytes < size; ++offset) {
    if (!KeyAt(buffer + offset)) continue;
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

VersionNumbers ParseVersionNumbers(const char* text) {
  VersionNumbers numbers;
  const char* cursor = text;
  for (int index = 0; index < 4; ++index) {
    if (index > 0) {
      if (*cursor != '.') break;
      ++cursor;
    }
    if (!ReadNumber(&cursor, &numbers.part[index])) break;
  }
  return numbers;
}
