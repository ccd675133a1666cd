// RunProgram with CreateProcessW: the program looked up on PATH only, the command line quoted
// by the rules programs use to split it (CommandLineToArgvW, the C runtime), the child's
// output into a temporary file that is deleted when closed.
#include <windows.h>

#include <vector>

#include "engine/win32/text_conversion.h"
#include "run_program.h"
#include "stop_request.h"
#include "win32_handle.h"

namespace tilv2::cli {
namespace {

// One argument as the child's argument splitter reads it back: quoted when it holds blanks or
// quotes (or is empty), with backslashes doubled where they come before a quote.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::string LastErrorText() { return "error " + std::to_string(GetLastError()); }

// The program's file in the first directory of PATH that holds it, as NAME or NAME.exe. Only
// PATH is searched: CreateProcess would look in the current directory and the tool's own first,
// where anyone who can write a file could plant a program that then receives the signing key.
std::wstring FindOnPath(const std::wstring& name) {
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring directory = path.substr(start, end - start);
    start = end + 1;
    if (directory.size() >= 2 && directory.front() == L'"' && directory.back() == L'"') {
      directory = directory.substr(1, directory.size() - 2);
    }
    if (directory.empty()) continue;
    if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
    for (const wchar_t* suffix : {L"", L".exe"}) {
      const std::wstring candidate = directory + name + suffix;
      const DWORD attributes = GetFileAttributesW(candidate.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return candidate;
      }
    }
  }
  return {};
}

}  // namespace

std::optional<ProgramRun> RunProgram(std::span<const std::string> command, std::string& problem) {
  if (command.empty()) {
    problem = "no program named";
    return std::nullopt;
  }
  Result<std::wstring> name = ToWide(command[0], CP_UTF8);
  // A name with a directory in it is taken as it is; a bare name is looked up on PATH.
  std::wstring program;
  if (name.ok()) {
    program = name->find_first_of(L"\\/:") == std::wstring::npos ? FindOnPath(*name) : *name;
  }
  if (program.empty()) {
    problem = "cannot start " + command[0] + ": it is not on PATH";
    return std::nullopt;
  }
  std::wstring line;
  for (const std::string& argument : command) {
    Result<std::wstring> wide = ToWide(argument, CP_UTF8);
    if (!wide.ok()) {
      problem = "an argument is not UTF-8: " + argument;
      return std::nullopt;
    }
    if (!line.empty()) line += L' ';
    AppendQuoted(line, *wide);
  }

  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  wchar_t directory[MAX_PATH + 1];
  wchar_t outputName[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, directory) == 0 ||
      GetTempFileNameW(directory, L"tlp", 0, outputName) == 0) {
    problem = "cannot make a temporary file for its output: " + LastErrorText();
    return std::nullopt;
  }
  const Handle output(CreateFileW(outputName, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  &inherited, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  const Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr));
  if (!output.valid() || !input.valid()) {
    problem = "cannot open the temporary file for its output: " + LastErrorText();
    DeleteFileW(outputName);
    return std::nullopt;
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  PROCESS_INFORMATION process = {};
  // No console at all (not even a hidden one): the program cannot ask the user anything behind
  // the tool's back (OpenSSL's pass phrase prompt reads the console).
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    problem = "cannot start " + command[0] + ": " + LastErrorText();
    return std::nullopt;
  }
  const Handle thread(process.hThread);
  const Handle child(process.hProcess);
  // The child has no console: a stop request reaches only this process, which ends it.
  constexpr DWORD kPollMs = 100;
  while (WaitForSingleObject(child.get(), kPollMs) == WAIT_TIMEOUT) {
    if (StopRequested()) {
      TerminateProcess(child.get(), 1);
      WaitForSingleObject(child.get(), INFINITE);
      problem = command[0] + " was stopped on request";
      return std::nullopt;
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child.get(), &code)) {
    problem = "cannot read the exit code of " + command[0] + ": " + LastErrorText();
    return std::nullopt;
  }

  ProgramRun run;
  run.exitCode = int(code);
  SetFilePointer(output.get(), 0, nullptr, FILE_BEGIN);
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(output.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
    run.output.append(chunk, got);
  }
  // Line ends as "\n": the tool's own text-mode streams write them back as "\r\n".
  std::string lines;
  for (size_t i = 0; i < run.output.size(); ++i) {
    if (run.output[i] != '\r' || i + 1 == run.output.size() || run.output[i + 1] != '\n') {
      lines += run.output[i];
    }
  }
  run.output = std::move(lines);
  return run;
}

}  // namespace tilv2::cli
