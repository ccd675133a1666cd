// A build's name from its game executable: the version resource read as the updater reads it.
#include "build_name.h"

#include <algorithm>

#include "interface/version_resource.h"
#include "pe_image.h"

namespace tilv2 {
namespace {

constexpr size_t kMaxValueCharacters = 64;

}  // namespace

std::string ProductVersionOf(ByteView executable) {
  const std::optional<ByteView> resource = VersionResourceOf(executable);
  if (!resource) return {};
  // The updater's buffer: the resource cut at its size, zeros after a shorter one.
  unsigned char info[kVersionInfoBytes] = {};
  std::copy_n(resource->begin(), std::min(resource->size(), sizeof info), info);
  char value[kMaxValueCharacters + 1];
  if (!FindProductVersionValue(info, sizeof info, value, sizeof value)) return {};
  const std::string text(value);
  const bool printable =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  return printable ? text : std::string();
}

}  // namespace tilv2
