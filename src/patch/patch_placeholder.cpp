// Placeholder until the patch loader lands: the library is reported as not loadable.
#include "patch/patch_callback.h"
#include "patch/patch_loader.h"

int ApplyPatch(const char*, PatchCallbackFunction, int) { return kPatchLoadFailed; }
const char* PATCH_API_CALL PatchCallback(std::uint32_t, void*) { return ""; }
