// The password prompt on the console (CONIN$ with echo off), and the private password file in
// the user's temporary directory (whose access list admits only that user).
#include <windows.h>

#include <vector>

#include "terminal_password.h"
#include "win32_handle.h"

namespace tilv2::cli {
namespace {

// Reads the calling thread's last error, so it has to run before another Win32 call replaces that
// value.
std::string LastErrorText() { return "error " + std::to_string(GetLastError()); }

// Converts in two calls: the first has no buffer and returns the length, the second fills the
// string. Empty input returns early because MultiByteToWideChar rejects a length of zero; a failed
// conversion also gives an empty string.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring wide(std::size_t(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
  }
  return wide;
}

}  // namespace

std::optional<Secret> AskPasswordOnTerminal(const std::string& prompt, std::string& problem) {
  DWORD mode = 0;
  const HANDLE standardInput = GetStdHandle(STD_INPUT_HANDLE);
  // The GetConsoleMode call is what tells a console from other character devices: NUL is
  // FILE_TYPE_CHAR too, but has no console mode.
  if (standardInput == nullptr || standardInput == INVALID_HANDLE_VALUE ||
      GetFileType(standardInput) != FILE_TYPE_CHAR || !GetConsoleMode(standardInput, &mode)) {
    problem = "standard input is not a console";
    return std::nullopt;
  }
  const Handle input(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  // CONOUT$ reaches the console even when standard output is redirected, so the prompt does not
  // end up in a file or pipe.
  const Handle output(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  // This fills `mode` again, now from the handle whose settings are changed and later restored.
  if (!input.valid() || !output.valid() || !GetConsoleMode(input.get(), &mode)) {
    problem = "there is no console to ask on (" + LastErrorText() + ")";
    return std::nullopt;
  }
  const std::wstring shown = Wide(prompt);
  DWORD written = 0;
  WriteConsoleW(output.get(), shown.data(), DWORD(shown.size()), &written, nullptr);
  // Line input holds the read until Enter; processed input lets the system handle Ctrl-C instead
  // of delivering it as a character.
  SetConsoleMode(input.get(),
                 (mode & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  // Two extra places for the "\r\n" that ends the line: 1024 characters fill all 1026 and still
  // include the '\n'. With 1025, the buffer is full after the '\r', and the missing '\n' marks the
  // line as too long.
  std::vector<wchar_t> typed(kMaxPasswordBytes + 2);
  DWORD got = 0;
  const BOOL read = ReadConsoleW(input.get(), typed.data(), DWORD(typed.size()), &got, nullptr);
  // Comes before the result is examined, so echo returns after a failed read as well.
  SetConsoleMode(input.get(), mode);
  WriteConsoleW(output.get(), L"\r\n", 2, &written, nullptr);
  std::wstring line(typed.data(), read ? got : 0);
  // The vector would free its memory without clearing it, and SecureZeroMemory is not optimized
  // away.
  SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
  const bool ended = line.find(L'\n') != std::wstring::npos;
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  if (!read || (!ended && got == typed.size())) {
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    problem = read ? "the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes"
                   : "stopped while asking for the password";
    return std::nullopt;
  }
  std::string utf8;
  if (!line.empty()) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), nullptr, 0,
                                           nullptr, nullptr);
    utf8.resize(std::size_t(length > 0 ? length : 0));
    if (length > 0) {
      WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), utf8.data(), length, nullptr,
                          nullptr);
    }
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  }
  return Secret(std::move(utf8));
}

PasswordFile::~PasswordFile() {
  if (!path_.empty()) DeleteFileW(path_.c_str());
}

bool PasswordFile::Create(const Secret& password, std::string& problem) {
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  // With 0 as the unique number, GetTempFileNameW picks an unused name and creates the empty file
  // itself.
  if (GetTempPathW(MAX_PATH + 1, directory) == 0 ||
      GetTempFileNameW(directory, L"tlk", 0, name) == 0) {
    problem = "cannot create a private file for the password: " + LastErrorText();
    return false;
  }
  // Set before the write, so the destructor deletes the file even when writing fails.
  path_ = name;
  // Share mode 0 keeps others from opening the file until `file` closes on return.
  const Handle file(CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_TEMPORARY, nullptr));
  DWORD written = 0;
  if (!file.valid() ||
      !WriteFile(file.get(), password.text().data(), DWORD(password.text().size()), &written,
                 nullptr) ||
      written != password.text().size()) {
    problem = "cannot write the private file for the password: " + LastErrorText();
    return false;
  }
  return true;
}

}  // namespace tilv2::cli
