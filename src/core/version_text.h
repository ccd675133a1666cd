// Reading the installed build: the ProductVersion text inside a version resource
// (interface/version_resource.h, the rule the release tool names builds by), and its numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/version_resource.h"

// The four numbers of a version text read as "%d.%d.%d.%d": each is optional white space, an
// optional sign and decimal digits, and they are separated by single dots. Parsing stops at the
// first character that does not fit; numbers not reached stay 0. Values beyond the 32-bit range
// are clamped to it.
struct VersionNumbers {
  std::int32_t part[4] = {0, 0, 0, 0};
};
VersionNumbers ParseVersionNumbers(const char* text);
