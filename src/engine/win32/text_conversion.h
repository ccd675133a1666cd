// Text conversions at the Win32 boundary: code-page and UTF-8 text to UTF-16, the path forms
// the wide file API needs, and what a Win32 error code says (its text and its status).
#pragma once

#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace tilv2 {

// Converts text in the given Windows code page (CP_OEMCP, CP_ACP, CP_UTF8) to UTF-16.
// Invalid sequences are kBadPath for UTF-8; other code pages map every byte.
Result<std::wstring> ToWide(std::string_view text, unsigned codePage);

// Converts UTF-16 to UTF-8; an unpaired surrogate is kBadPath.
Result<std::string> ToUtf8(std::wstring_view text);

// An absolute path with the "\\?\" (or "\\?\UNC\") prefix, backslashes only and no trailing
// backslash, so that the wide file API accepts paths longer than 260 characters. A relative
// path is made absolute first (against the current directory).
Result<std::wstring> ToLongPath(const std::wstring& path);

// The system's text for a Win32 error code, in UTF-8, without the line break at its end; ""
// when the system has none.
std::string SystemErrorText(unsigned long error);

// The status a Win32 error code stands for (kIoError for one with no closer meaning), for the
// file layer and the tree scan alike.
Status StatusOfSystemError(unsigned long error);

}  // namespace tilv2
