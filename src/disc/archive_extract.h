// Extracting one member of a zip archive into the installation through a temporary.
#pragma once

// Inflates member (backslash separators, ASCII case ignored) of archive into
// destinationDirectory + "tilv2update.tmp", then replaces destinationDirectory + fileName from it.
// destinationDirectory ends with a backslash.
bool ExtractArchiveMember(const char* archive, const char* member, const char* destinationDirectory,
                          const char* fileName);
