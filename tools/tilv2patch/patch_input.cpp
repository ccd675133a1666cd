// Bare or packaged patch input.
#include "patch_input.h"

#include "engine/format/patch_format.h"
#include "engine/format/trailer.h"
#include "native_files.h"
#include "tool_messages.h"

namespace tilv2::cli {

std::unique_ptr<PatchInput> OpenPatchInput(const std::string& path, std::ostream& err) {
  auto failures = std::make_shared<IoFailureLog>();
  Result<std::unique_ptr<ReadFile>> file = OpenNativeRead(path, failures);
  if (!file.ok()) {
    err << "tilv2patch: cannot open " << path << ": " << SystemReason(*failures, file.status())
        << "\n";
    return nullptr;
  }
  auto input = std::make_unique<PatchInput>();
  input->file = std::move(*file);
  // Bare patch data is recognised by its header (which also states its exact size); anything
  // else must be a packaged updater with a valid trailer.
  const bool bare = ReadHeader(*input->file).ok();
  if (!bare) {
    Result<TrailerInfo> trailer = FindPatchData(*input->file);
    if (!trailer.ok()) {
      err << "tilv2patch: " << path << ": " << StatusDescription(trailer.status()) << "\n";
      return nullptr;
    }
    input->packaged = true;
    input->dataOffset = trailer->dataOffset;
    input->data =
        std::make_unique<ReadFileSlice>(*input->file, trailer->dataOffset, trailer->dataLength);
  } else {
    input->data = std::make_unique<ReadFileSlice>(*input->file, 0, input->file->Size());
  }
  return input;
}

}  // namespace tilv2::cli
