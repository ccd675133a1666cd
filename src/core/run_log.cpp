// The run log: lines composed in fixed buffers, converted to UTF-8 and written one by one.
#include "core/run_log.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kCutMark[] = "...";

HANDLE gLog = INVALID_HANDLE_VALUE;
DWORD gOpenedAt = 0;  // GetTickCount when the log was opened

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Appends units, as many whole characters as fit.
void AppendUnits(RunLogLine& line, const char16_t* units, int count) {
  for (int i = 0; i < count; ++i) {
    const int width = IsHighSurrogate(units[i]) && i + 1 < count ? 2 : 1;
    if (line.count + width > kRunLogLineUnits) {
      line.cut = true;
      return;
    }
    for (int k = 0; k < width; ++k) line.units[line.count++] = units[i + k];
    i += width - 1;
  }
}

// The most bytes of one text converted at a time; what lies beyond cannot fit in a line.
constexpr int kConvertedBytes = kRunLogLineBytes - 1;

// The length of the longest prefix of text, at most limit bytes, that ends at a character
// boundary of the code page (a lead byte without its trail byte, as a cut leaves it, ends the
// prefix too). *more is set when text goes on past it.
int AnsiPrefix(unsigned codePage, const char* text, int limit, bool* more) {
  int length = 0;
  while (text[length] != '\0') {
    const bool lead = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(text[length]));
    if (lead && text[length + 1] == '\0') break;
    const int width = lead ? 2 : 1;
    if (length + width > limit) break;
    length += width;
  }
  *more = text[length] != '\0';
  return length;
}

// The same for UTF-8: never ends inside a sequence.
int Utf8Prefix(const char* text, int limit, bool* more) {
  const int length = static_cast<int>(strnlen(text, static_cast<std::size_t>(limit) + 1));
  *more = length > limit;
  if (!*more) return length;
  // Back over continuation bytes to the start of the sequence they belong to.
  int start = limit;
  while (start > 0 && (static_cast<BYTE>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// Converts a prefix of a multibyte text and appends what fits.
void AppendConverted(RunLogLine& line, unsigned codePage, const char* text, int length, bool more) {
  // length bytes never give more than length units.
  char16_t converted[kConvertedBytes];
  const int units =
      length > 0 ? MultiByteToWideChar(codePage, 0, text, length,
                                       reinterpret_cast<wchar_t*>(converted), kConvertedBytes)
                 : 0;
  AppendUnits(line, converted, units);
  if (more) line.cut = true;
}

void WriteLine(const RunLogLine& line) {
  if (gLog == INVALID_HANDLE_VALUE) return;
  char encoded[kRunLogLineBytes];
  const int length = EncodeRunLogLine(line, encoded);
  DWORD written = 0;
  if (!WriteFile(gLog, encoded, static_cast<DWORD>(length), &written, nullptr) ||
      written != static_cast<DWORD>(length)) {
    CloseRunLog();  // a full or failing volume: the run goes on without its log
  }
}

// A new line that begins with the seconds since the log was opened.
RunLogLine StartLine() {
  RunLogLine line;
  const DWORD elapsed = GetTickCount() - gOpenedAt;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%5lu.%03lu ", static_cast<unsigned long>(elapsed / 1000),
                static_cast<unsigned long>(elapsed % 1000));
  AppendAnsi(line, CP_ACP, stamp);
  return line;
}

// A file at the log's name is taken over only when it is this program's own earlier log: a
// plain file (not a link: FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, whose attributes
// then say so) with no other name (one link: a hard link planted there is another file's
// name too) that begins with the signature line (Wine follows a link even then: what it
// opens is the link's target, which is no log). It is then emptied and written from the
// start through the same handle, so what was checked is what is written. Anything else at
// the name is left alone, and there is no log.
HANDLE TakeOverEarlierLog(const char* path) {
  HANDLE file =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info;
  char head[sizeof kRunLogSignature - 1];
  DWORD got = 0;
  const bool earlierLog =
      GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      info.nNumberOfLinks == 1 && ReadFile(file, head, sizeof head, &got, nullptr) &&
      got == sizeof head && std::memcmp(head, kRunLogSignature, sizeof head) == 0;
  if (!earlierLog || SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0 || !SetEndOfFile(file)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

void AppendAnsi(RunLogLine& line, unsigned codePage, const char* text) {
  // A system may use UTF-8 as its ANSI code page, whose sequences are cut by other rules.
  if (codePage == CP_ACP) codePage = GetACP();
  if (codePage == CP_UTF8) {
    AppendUtf8(line, text);
    return;
  }
  bool more = false;
  const int length = AnsiPrefix(codePage, text, kConvertedBytes, &more);
  AppendConverted(line, codePage, text, length, more);
}

void AppendUtf16(RunLogLine& line, const char16_t* text) {
  int length = 0;
  while (length <= kRunLogLineUnits && text[length] != u'\0') ++length;
  AppendUnits(line, text, length);
}

void AppendUtf8(RunLogLine& line, const char* text) {
  bool more = false;
  const int length = Utf8Prefix(text, kConvertedBytes, &more);
  AppendConverted(line, CP_UTF8, text, length, more);
}

int EncodeRunLogLine(const RunLogLine& line, char (&out)[kRunLogLineBytes]) {
  char16_t shown[kRunLogLineUnits];
  for (int i = 0; i < line.count; ++i) {
    const char16_t unit = line.units[i];
    shown[i] = unit < 0x20 || unit == 0x7F ? u'?' : unit;
  }
  // At most three bytes a unit: kRunLogLineUnits units leave room for the mark and CR LF.
  int length = line.count > 0
                   ? WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(shown),
                                         line.count, out, kRunLogLineBytes - 8, nullptr, nullptr)
                   : 0;
  if (line.cut) {
    std::memcpy(out + length, kCutMark, sizeof kCutMark - 1);
    length += sizeof kCutMark - 1;
  }
  out[length++] = '\r';
  out[length++] = '\n';
  return length;
}

bool RunLogPath(char (&path)[kPathBytes]) {
  const DWORD directoryLength = GetTempPathA(kPathBytes, path);
  if (directoryLength == 0 || directoryLength >= kPathBytes) return false;
  const int length =
      std::snprintf(path + directoryLength, kPathBytes - directoryLength, "%s", kRunLogName);
  return length >= 0 && static_cast<std::size_t>(length) < kPathBytes - directoryLength;
}

bool OpenRunLog() {
  char path[kPathBytes];
  return RunLogPath(path) && OpenRunLogAt(path);
}

bool OpenRunLogAt(const char* path) {
  CloseRunLog();
  // A new file, not following a link planted at the name (a dangling one included).
  gLog = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD error = GetLastError();
  if (gLog == INVALID_HANDLE_VALUE &&
      (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)) {
    gLog = TakeOverEarlierLog(path);
  }
  gOpenedAt = GetTickCount();
  if (gLog == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  if (!WriteFile(gLog, kRunLogSignature, sizeof kRunLogSignature - 1, &written, nullptr) ||
      written != sizeof kRunLogSignature - 1) {
    CloseRunLog();
  }
  return gLog != INVALID_HANDLE_VALUE;
}

bool RunLogIsOpen() { return gLog != INVALID_HANDLE_VALUE; }

void CloseRunLog() {
  if (gLog != INVALID_HANDLE_VALUE) CloseHandle(gLog);
  gLog = INVALID_HANDLE_VALUE;
}

void RunLogV(const char* format, va_list arguments) {
  if (gLog == INVALID_HANDLE_VALUE) return;
  char text[kRunLogTextBytes];
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  if (length < 0) return;
  RunLogLine line = StartLine();
  // A text that vsnprintf cut may end in a lead byte without its trail byte, which
  // AppendAnsi leaves out.
  AppendAnsi(line, CP_ACP, text);
  if (length >= static_cast<int>(sizeof text)) line.cut = true;
  WriteLine(line);
}

void RunLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  RunLogV(format, arguments);
  va_end(arguments);
}

void RunLogUtf16(const char* label, const char16_t* text) {
  if (gLog == INVALID_HANDLE_VALUE) return;
  RunLogLine line = StartLine();
  AppendAnsi(line, CP_ACP, label);
  if (text != nullptr) AppendUtf16(line, text);
  WriteLine(line);
}

void RunLogUtf8(const char* label, const char* text) {
  if (gLog == INVALID_HANDLE_VALUE) return;
  RunLogLine line = StartLine();
  AppendAnsi(line, CP_ACP, label);
  if (text != nullptr) AppendUtf8(line, text);
  WriteLine(line);
}
