// Extracting one member of a zip archive into the installation through a temporary.
#pragma once

#include "disc/copy_progress.h"

// Inflates member (backslash separators, ASCII case ignored) of archive into
// destinationDirectory + "tilv2update.tmp", reporting the percentage after each chunk
// (ReportDiscProgress), then replaces destinationDirectory + fileName from it.
// destinationDirectory ends with a backslash. True when the final file holds the member.
// False when a joined path would pass 259 characters (nothing touched), when the archive, the
// member or the temporary cannot be opened (final file untouched), when the member's data is
// corrupt, ends short of its recorded size or fails its CRC-32, or a write falls short
// (temporary deleted, final file untouched), and when the replacing copy fails (the complete
// temporary stays).
bool ExtractArchiveMember(const char* archive, const char* member, const char* destinationDirectory,
                          const char* fileName);
