// The parsing of the version text into its four numbers.
#include "core/version_text.h"

#include <climits>

namespace {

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
