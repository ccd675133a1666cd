// Strict UTF-8 decoding, one sequence at a time: the patch format's paths are UTF-8, checked by
// the engine and shown by the library as status texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One decoded sequence. When valid is false, code is 0 and length is 1: the caller may skip
// the offending byte and go on.
struct Utf8Sequence {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the sequence that starts at text[position] (position < text.size()). Strict: a
// sequence is invalid when it is cut short by the end of text, has a byte that is not a
// continuation where one is due, is an overlong form, encodes a surrogate (U+D800 to U+DFFF) or
// lies above U+10FFFF, or starts with a continuation or a byte that no sequence starts with.
inline Utf8Sequence DecodeUtf8(std::string_view text, std::size_t position) {
  const std::uint8_t lead = static_cast<std::uint8_t>(text[position]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return {};
  }
  if (length > text.size() - position) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t next = static_cast<std::uint8_t>(text[position + k]);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3Fu);
  }
  constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length, true};
}
