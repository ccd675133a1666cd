// Probes that read the installation's state: processes, registry, game version, free space.
#pragma once

#include <cstddef>

#include "interface/path_limits.h"

inline constexpr std::size_t kVersionTextBytes = 512;

// True when a running process's executable name contains name (ASCII case ignored), and also
// when the process list cannot be read.
bool IsProcessRunning(const char* name);

// The game's install directory with one trailing backslash removed, into a 260-byte buffer.
bool ReadInstallDir(char* out);

// True when the game key can be opened for query and set-value access. Nothing is written.
bool HasAdminAccess();

// The region code into out (capacity bytes, terminator included).
bool ReadRegionCode(char* out, std::size_t capacity);

// True when a row of the edition table equals code; stores that row's group in the run state.
bool FindEdition(const char* code);

// The ProductVersion text of <installDir>\TLBin\tilv2.exe, one byte per character.
bool ReadProductVersion(const char* installDir, char* out, std::size_t capacity);

// Free space of the directory's volume in MiB (all free bytes, not only the caller's share),
// 0 when the query fails.
unsigned FreeMegabytes(const char* directory);
