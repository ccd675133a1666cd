// The library's command line parser, on any text up to the first NUL.
#include <cstring>
#include <string>

#include "command_line.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  tilv2::Result<tilv2::PatchCommandLine> parsed = tilv2::ParseCommandLine(line.c_str());
  if (!parsed.ok()) return 0;
  for (const std::string* path : {&parsed->updaterFile, &parsed->installDirectory}) {
    if (path->empty() || path->size() > tilv2::kMaxCommandPath ||
        path->find('"') != std::string::npos) {
      tilv2::fuzz::Broken("accepted a path outside the rules");
    }
  }
  return 0;
}
