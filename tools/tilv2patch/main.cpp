// tilv2patch: see cli.h.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "out_of_memory.h"
#include "stop_request.h"

#ifdef _WIN32
#include <windows.h>
// <shellapi.h> after <windows.h>
#include <shellapi.h>

#include "engine/win32/text_conversion.h"

// The arguments as UTF-8, from the UTF-16 command line: argv holds them in the ANSI code
// page, which cannot name every file.
static bool Utf8Arguments(std::vector<std::string>& args) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return false;
  bool ok = true;
  for (int i = 1; i < count && ok; ++i) {
    tilv2::Result<std::string> utf8 = tilv2::ToUtf8(wide[i]);
    ok = utf8.ok();
    if (ok) args.push_back(std::move(*utf8));
  }
  LocalFree(wide);
  return ok;
}

int main() {
  tilv2::cli::HandleOutOfMemoryOnEveryThread();
  std::vector<std::string> args;
  if (!Utf8Arguments(args)) {
    std::cerr << "tilv2patch: the command line cannot be read as Unicode\n";
    return tilv2::cli::kExitUsage;
  }
  const tilv2::cli::StopHandlers stop;
  return tilv2::cli::Run(args, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  tilv2::cli::HandleOutOfMemoryOnEveryThread();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const tilv2::cli::StopHandlers stop;
  return tilv2::cli::Run(args, std::cout, std::cerr);
}
#endif
