// Code-page conversion and long-path forms, through the Win32 API.
#include "engine/win32/text_conversion.h"

#include <windows.h>

#include <vector>

namespace tilv2 {

Result<std::wstring> ToWide(std::string_view text, unsigned codePage) {
  // The API returns 0 for empty input as well as for failure, so empty text is answered before the
  // call.
  if (text.empty()) return std::wstring();
  // The limit counts bytes, not characters, and keeps the casts to int below lossless.
  if (text.size() > 32767) return Status::kBadPath;
  const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
  // The first call only measures and the second fills. As the input length is explicit, no
  // terminator is counted in the result.
  const int length =
      MultiByteToWideChar(codePage, flags, text.data(), int(text.size()), nullptr, 0);
  if (length <= 0) return Status::kBadPath;
  std::wstring wide(size_t(length), L'\0');
  if (MultiByteToWideChar(codePage, flags, text.data(), int(text.size()), wide.data(), length) !=
      length) {
    return Status::kBadPath;
  }
  return wide;
}

Result<std::string> ToUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > 32767) return Status::kBadPath;
  // Windows XP has no WC_ERR_INVALID_CHARS: unpaired surrogates are looked for here.
  for (size_t i = 0; i < text.size(); ++i) {
    const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
    const bool low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
    // A low surrogate seen here has no high one before it, since the step at the end of the pair
    // check skips the low half: D83D DE00 passes as one pair, DE00 alone fails.
    if (low) return Status::kBadPath;
    if (high) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return Status::kBadPath;
      }
      ++i;
    }
  }
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return Status::kBadPath;
  std::string narrow(size_t(length), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), narrow.data(), length, nullptr,
                          nullptr) != length) {
    return Status::kBadPath;
  }
  return narrow;
}

Result<std::wstring> ToLongPath(const std::wstring& path) {
  // 32000 leaves room for the added prefix below the 32767 characters that the wide API takes.
  if (path.empty() || path.size() > 32000) return Status::kBadPath;
  std::wstring cleaned = path;
  for (wchar_t& c : cleaned) {
    // Windows does not turn slashes into backslashes in a prefixed path, so it has to happen here.
    if (c == L'/') c = L'\\';
  }
  // A path that already has the prefix skips GetFullPathNameW, so "." and ".." in it stay
  // unresolved.
  if (cleaned.rfind(L"\\\\?\\", 0) == 0) {
    while (cleaned.size() > 7 && cleaned.back() == L'\\') cleaned.pop_back();
    return cleaned;
  }
  // GetFullPathNameW resolves "." and ".." and relative paths; its result may exceed MAX_PATH.
  const DWORD needed = GetFullPathNameW(cleaned.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return Status::kBadPath;
  std::vector<wchar_t> full(needed + 1);
  const DWORD got = GetFullPathNameW(cleaned.c_str(), DWORD(full.size()), full.data(), nullptr);
  // On success the count leaves out the terminator; a count that does not fit means the path grew
  // between the two calls, as when the current directory changes.
  if (got == 0 || got >= full.size()) return Status::kBadPath;
  std::wstring absolute(full.data(), got);
  while (absolute.size() > 3 && absolute.back() == L'\\') absolute.pop_back();
  // A share keeps its name but loses its two leading backslashes: "\\server\share\a" becomes
  // "\\?\UNC\server\share\a".
  if (absolute.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + absolute.substr(2);
  if (absolute.size() >= 2 && absolute[1] == L':') {
    if (absolute.size() == 3) absolute.pop_back();  // "C:\" -> "C:" (the root is added back)
    return L"\\\\?\\" + absolute;
  }
  return Status::kBadPath;
}

std::string SystemErrorText(unsigned long error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    Result<std::string> utf8 = ToUtf8(std::wstring_view(buffer, length));
    if (utf8.ok()) text = std::move(*utf8);
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

Status StatusOfSystemError(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return Status::kNotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    // This is what removing a directory that still has entries reports.
    case ERROR_DIR_NOT_EMPTY:
      return Status::kAlreadyExists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Status::kNoSpace;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Status::kLocked;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return Status::kOutOfMemory;
    // ERROR_ACCESS_DENIED ends up here too, so callers that can tell its cause, such as Rename
    // with a read-only or held-open target, look at the code before asking for a status.
    default:
      return Status::kIoError;
  }
}

}  // namespace tilv2
