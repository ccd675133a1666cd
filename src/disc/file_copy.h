// Copying a file from the disc into the installation through a temporary beside the destination.
#pragma once

// Bytes moved per chunk.
inline constexpr unsigned kCopyChunkBytes = 1024000;

// Copies source into destination + ".tmp" with progress, then replaces destination from it.
// True when destination holds the source's content and the temporary is gone.
bool CopyThroughTemporary(const char* source, const char* destination);

// Clears destination's attributes, sets the progress to 100 and overwrites destination with a
// system copy of source. True when the copy succeeded; source is left in place.
bool ReplaceFile(const char* source, const char* destination);
