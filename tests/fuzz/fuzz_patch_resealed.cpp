// Patch data with its checksums made to hold (see ResealPatch), so the mutations reach the
// manifest checks, the decoders, staging, commit and rollback. A failed apply must leave the
// old build; a successful one must leave a tree that a second apply does not change.
#include "engine/apply/patch_apply.h"
#include "fuzz_support.h"

using namespace tilv2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes sealed = fuzz::ResealPatch(ByteView(data, size));
  if (sealed.empty()) return 0;
  MemoryReadFile patch(sealed);
  MemoryFileSystem install;
  fuzz::InstallOldTree(install);
  const auto before = install.Snapshot();
  SilentObserver observer;
  ApplyReport report;
  if (ApplyPatchData(patch, install, observer, report, fuzz::GameOptions()) != Status::kOk) {
    if (install.Snapshot() != before) fuzz::Broken("a failed apply changed the tree");
    return 0;
  }
  const auto after = install.Snapshot();
  if (ApplyPatchData(patch, install, observer, report, fuzz::GameOptions()) != Status::kOk ||
      install.Snapshot() != after) {
    fuzz::Broken("a second apply of an applied patch changed something");
  }
  return 0;
}
