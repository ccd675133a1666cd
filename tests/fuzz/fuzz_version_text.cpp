// The ProductVersion scan of a version resource and the parse of its numbers. The output
// buffer is exactly as large as the capacity given, so any overrun is caught.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/version_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t capacity = 1 + data[0] % 48;
  const size_t length = std::min<size_t>(size - 1, kVersionInfoBytes);
  // A buffer of exactly the resource's size, so a read past it is caught too.
  const auto buffer = std::make_unique<unsigned char[]>(length);
  std::memcpy(buffer.get(), data + 1, length);
  const auto out = std::make_unique<char[]>(capacity);
  if (FindProductVersionValue(buffer.get(), length, out.get(), capacity)) {
    if (std::memchr(out.get(), '\0', capacity) == nullptr) __builtin_trap();
    (void)ParseVersionNumbers(out.get());
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)ParseVersionNumbers(text.c_str());
  return 0;
}
