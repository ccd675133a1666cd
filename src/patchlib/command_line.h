// The library's command line: /z "<updater file>" "<install directory>" (one trailing blank).
#pragma once

#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace tilv2 {

// The updater builds the line in a 520-byte buffer, so at most 519 characters.
inline constexpr size_t kMaxCommandLine = 519;
// Each path comes from a 260-byte buffer: at most 259 characters.
inline constexpr size_t kMaxCommandPath = 259;

struct PatchCommandLine {
  std::string updaterFile;       // in the ANSI code page (as GetModuleFileNameA gives it)
  std::string installDirectory;  // in the OEM code page
};

// Accepts exactly: "/z", blanks, a quoted non-empty path, blanks, a quoted non-empty path,
// optional blanks. Paths hold no quote and no control character. Anything else, or a line
// or path over its bound, is kBadCommandLine. Reads at most kMaxCommandLine + 1 bytes.
Result<PatchCommandLine> ParseCommandLine(const char* line);

}  // namespace tilv2
