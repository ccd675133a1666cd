// Unpacking, loading and calling the patch library carried as a resource.
#pragma once

#include <windows.h>

#include <cstdint>

#include "interface/patch_library_abi.h"

// The result when the library could not be unpacked or loaded (it was not called).
inline constexpr int kPatchLoadFailed = 32770;

// The size of the library's command line buffer, terminator included.
inline constexpr int kPatchCommandLineBytes = 520;

// Runs the library to its end on this thread with "/z \"<own path>\" " + arguments, the callback
// and the flag; returns kPatchLoadFailed or the library's result (0 = success).
//
// The library is written to a pdl….tmp file in the temporary directory and deleted after use.
// kPatchLoadFailed, with nothing loaded, when:
//   - the command line would not fit in kPatchCommandLineBytes (nothing is created);
//   - no temporary file name can be had, or it is not a full path (nothing is left behind: the
//     library is never written to the current directory and loaded from there instead);
//   - the resource is missing or yields no data (the empty temporary file stays);
//   - the resource is shorter than its length word says, the temporary file cannot be created,
//     not all of the library is written, the file on disk no longer holds exactly the library
//     when it is locked for loading, the library does not load, or it has no export ordinal 1
//     (the temporary file is deleted).
// While the written file is checked and loaded, it is held open with read sharing only, so
// nothing can write, replace, rename or delete it between the check and the load.
int ApplyPatch(const char* arguments, PatchCallbackFunction callback, int flag);

// True when the open file, read from where it stands to its end, holds exactly the `length`
// bytes at `expected`. ApplyPatch checks with it that the locked file is the library it
// wrote.
bool FileHoldsExactly(HANDLE file, const unsigned char* expected, std::uint32_t length);

// ApplyPatch with the library resource and the path on the command line both taken from
// `module`; ApplyPatch passes the updater's own module. Tests run other resource carriers.
int ApplyPatchFrom(HMODULE module, const char* arguments, PatchCallbackFunction callback, int flag);
