// A scan of an executable's bytes for its version resource's ProductVersion string.
#include "build_name.h"

#include <algorithm>

namespace tilv2 {
namespace {

constexpr std::u16string_view kKey = u"ProductVersion";
constexpr size_t kMaxValueCharacters = 64;

bool KeyAt(ByteView bytes, size_t at) {
  for (size_t i = 0; i < kKey.size(); ++i) {
    if (LoadLe16(&bytes[at + 2 * i]) != uint16_t(kKey[i])) return false;
  }
  return LoadLe16(&bytes[at + 2 * kKey.size()]) == 0;
}

}  // namespace

std::string ProductVersionOf(ByteView executable) {
  // A String is wLength, wValueLength, wType, the key with its terminator, padding to a
  // 32-bit boundary, then the value. The 6-byte head and the 30-byte key end on a boundary,
  // so the value follows the key's terminator directly.
  const size_t keyBytes = 2 * (kKey.size() + 1);
  if (executable.size() < keyBytes + 6) return {};
  for (size_t at = 6; at + keyBytes + 2 <= executable.size(); ++at) {
    if (executable[at] != 'P' || !KeyAt(executable, at)) continue;
    const uint16_t valueLength = LoadLe16(&executable[at - 4]);  // characters, with the NUL
    std::string value;
    for (size_t i = at + keyBytes; i + 1 < executable.size(); i += 2) {
      const uint16_t unit = LoadLe16(&executable[i]);
      if (unit == 0) {
        const bool fits = valueLength == 0 || value.size() < valueLength;
        return fits && !value.empty() ? value : std::string();
      }
      if (unit < 0x20 || unit > 0x7e || value.size() == kMaxValueCharacters) return {};
      value.push_back(char(unit));
    }
    return {};
  }
  return {};
}

}  // namespace tilv2
