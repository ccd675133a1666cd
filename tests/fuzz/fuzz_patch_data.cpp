// Patch data as it arrives: the reader, the verifier and the apply on an installed old build.
#include "engine/apply/patch_apply.h"
#include "fuzz_support.h"

using namespace tilv2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReadFile patch(ByteView(data, size));
  MemoryFileSystem install;
  fuzz::InstallOldTree(install);
  SilentObserver observer;
  ApplyReport report;
  const Status checked = CheckPatch(patch, install, observer, report, fuzz::GameOptions());
  const Status applied = ApplyPatchData(patch, install, observer, report, fuzz::GameOptions());
  if (checked != Status::kOk && applied == Status::kOk) fuzz::Broken("applied what check refused");
  return 0;
}
