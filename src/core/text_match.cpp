// ASCII case-insensitive substring search over bounded copies.
#include "core/text_match.h"

#include <cstring>

void LowerAscii(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + 0x20);
  }
}

namespace {

// Copies at most capacity - 1 bytes and always terminates, so a long text is cut, not overrun.
void CopyBounded(char* out, const char* text, std::size_t capacity) {
  std::size_t length = strnlen(text, capacity - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

bool ContainsNoCase(const char* needle, const char* haystack) {
  char needleCopy[kMatchBufferBytes];
  char haystackCopy[kMatchBufferBytes];
  CopyBounded(needleCopy, needle, sizeof needleCopy);
  CopyBounded(haystackCopy, haystack, sizeof haystackCopy);
  LowerAscii(needleCopy);
  LowerAscii(haystackCopy);
  return std::strstr(haystackCopy, needleCopy) != nullptr;
}
