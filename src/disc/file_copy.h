// Copying a file from the disc into the installation through a temporary beside the destination.
#pragma once

// <windows.h> maps the name ReplaceFile to the system's ReplaceFileA; the function below is the
// updater's own. Taking the system header here first and dropping that mapping makes the name
// mean this function in every file that includes this header, whatever it includes after. This
// is the one place that handles the clash: code that calls ReplaceFile includes this header.
#include <windows.h>
#undef ReplaceFile

#include "disc/copy_progress.h"

// Bytes moved per chunk.
inline constexpr unsigned kCopyChunkBytes = 1024000;

// Copies source into destination + ".tmp", reporting the percentage after each chunk
// (ReportDiscProgress), then replaces destination from it.
// True when destination holds the source's content and the temporary is gone. False, with the
// destination untouched, when destination + ".tmp" would pass 259 characters, the temporary or
// the source cannot be opened, or a read or a write fails part-way (the temporary is deleted);
// false with the complete temporary kept when the replacing copy fails.
bool CopyThroughTemporary(const char* source, const char* destination);

// Clears destination's attributes, reports progress 100 and overwrites destination with a
// system copy of source. True when the copy succeeded; source is left in place.
bool ReplaceFile(const char* source, const char* destination);
