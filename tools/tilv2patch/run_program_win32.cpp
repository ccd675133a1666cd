// RunProgram with CreateProcessW: the command line quoted by the rules programs use to split
// it (CommandLineToArgvW, the C runtime), the child's output into a temporary file that is
// deleted when closed.
#include <windows.h>

#include <vector>

#include "run_program.h"
#include "win32/text_conversion.h"

namespace tilv2::cli {
namespace {

// Closes the handle when the scope ends.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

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

}  // namespace

std::optional<ProgramRun> RunProgram(std::span<const std::string> command, std::string& problem) {
  if (command.empty()) {
    problem = "no program named";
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
  wchar_t name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, directory) == 0 ||
      GetTempFileNameW(directory, L"tlp", 0, name) == 0) {
    problem = "cannot make a temporary file for its output: " + LastErrorText();
    return std::nullopt;
  }
  const Handle output(CreateFileW(
      name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  const Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr));
  if (!output.valid() || !input.valid()) {
    problem = "cannot open the temporary file for its output: " + LastErrorText();
    DeleteFileW(name);
    return std::nullopt;
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    problem = "cannot start " + command[0] + ": " + LastErrorText();
    return std::nullopt;
  }
  const Handle thread(process.hThread);
  const Handle child(process.hProcess);
  WaitForSingleObject(child.get(), INFINITE);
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
  return run;
}

}  // namespace tilv2::cli
