// Opens the PATCH argument: bare patch data, or a packaged updater whose trailer locates it.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "engine/common/file_system.h"

namespace tilv2::cli {

struct PatchInput {
  std::unique_ptr<ReadFile> file;
  std::unique_ptr<ReadFileSlice> data;  // the patch data inside `file`
  bool packaged = false;
  uint64_t dataOffset = 0;  // where the patch data begins in `file`
};

// Prints the reason to err and returns null on failure.
std::unique_ptr<PatchInput> OpenPatchInput(const std::string& path, std::ostream& err);

}  // namespace tilv2::cli
