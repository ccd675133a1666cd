// The run log: a short account of one run of the updater (the installation found, the checks
// and their results, the disc restore, the patch file by file, the outcome and the path of a
// failure) in the player's temporary folder, so that a support team can ask for it.
//
// The log is UTF-8 text with CR LF line ends, written line by line as the run goes, so that
// it tells how far a run got even when the run never ended. After its first line
// (kRunLogSignature) each line begins with the seconds since the log was opened. A line holds at
// most kRunLogLineUnits UTF-16 units of text; a longer one is cut at a character boundary and ends
// in "...". Control characters in the texts (a line feed in a file name) are written as '?', so one
// line is always one entry.
//
// Writing the log never changes the run: when it cannot be created or a write fails, every
// later call does nothing, silently.
#pragma once

#include <cstdarg>
#include <cstdio>  // __MINGW_PRINTF_FORMAT: the printf that std::vsnprintf is here

#include "interface/path_limits.h"

// The file name in the temporary folder.
inline constexpr char kRunLogName[] = "tilv2update.log";

// The log's first line, the only one without a time stamp: it marks the file as a run log.
inline constexpr char kRunLogSignature[] = "The Tilv 2 Updater run log\r\n";

// One formatted text in the ANSI code page, terminator included (RunLog's format and
// arguments); longer output is cut.
inline constexpr int kRunLogTextBytes = 512;
// The text of one line in UTF-16 units.
inline constexpr int kRunLogLineUnits = 512;
// One encoded line: kRunLogLineUnits units of at most three UTF-8 bytes each, the cut mark and
// CR LF fit.
inline constexpr int kRunLogLineBytes = 2048;

// ---- composing a line (used by the writer; tested on their own) ----

struct RunLogLine {
  char16_t units[kRunLogLineUnits];
  int count = 0;
  bool cut = false;  // something did not fit
};

// Appends a text in the given ANSI code page; a DBCS character is never split.
void AppendAnsi(RunLogLine& line, unsigned codePage, const char* text);
// Appends a UTF-16 text; a surrogate pair is never split.
void AppendUtf16(RunLogLine& line, const char16_t* text);
// Appends a UTF-8 text; bytes that are no UTF-8 become U+FFFD.
void AppendUtf8(RunLogLine& line, const char* text);
// The line in UTF-8, control characters as '?', "..." when it was cut, then CR LF. Returns the
// bytes written (no terminator).
int EncodeRunLogLine(const RunLogLine& line, char (&out)[kRunLogLineBytes]);

// ---- the log of this run ----

// The log's path: the temporary folder (GetTempPathA) and kRunLogName. False when there is no
// temporary folder or the path would not fit.
bool RunLogPath(char (&path)[kPathBytes]);

// Creates the log at RunLogPath for this run, replacing the previous run's. True when open.
bool OpenRunLog();

// Creates the log at that path, replacing the previous run's. The log is created as a new
// file, never following a link planted at the name. Where something is at the name already,
// it is replaced only when it is an earlier log of this program (a plain file with no other
// name, beginning with kRunLogSignature), which is then emptied and written anew; anything
// else (a link, a hard link, a folder, another file, a log another run holds open) is left
// as it is, and there is no log. Held open for writing with read sharing only.
bool OpenRunLogAt(const char* path);

// True while the log is open.
bool RunLogIsOpen();

// Closes the log (also done when the process ends).
void CloseRunLog();

// One line: the format and its arguments as printf takes them, every text in the ANSI code
// page.
void RunLog(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
void RunLogV(const char* format, va_list arguments);

// One line: an ASCII label followed by a UTF-16 text (null: nothing).
void RunLogUtf16(const char* label, const char16_t* text);

// One line: an ASCII label followed by a UTF-8 text (null: nothing).
void RunLogUtf8(const char* label, const char* text);
