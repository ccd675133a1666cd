// The patch library resource of the updater executable: written by the build (res/), read by
// the updater's loader and found by the release tool in a linked updater. Plain #defines only:
// the resource compiler reads this file too.
//
// Type and name are numeric, the language 1033 (LANGUAGE 9, 1 in the scripts). The resource
// holds the library's length (4 bytes, little-endian), then the library file.
#pragma once

#define kPatchLibraryType 20530
#define kPatchLibraryName 19274
#define kPatchLibraryLanguage 1033
