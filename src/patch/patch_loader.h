// Unpacking, loading and calling the patch library carried as a resource.
#pragma once

#include "patch/patch_api.h"

// The result when the library could not be unpacked or loaded (it was not called).
inline constexpr int kPatchLoadFailed = 32770;

// Runs the library to its end on this thread with "/z \"<own path>\" " + arguments, the callback
// and the flag; returns kPatchLoadFailed or the library's result (0 = success).
int ApplyPatch(const char* arguments, PatchCallbackFunction callback, int flag);
