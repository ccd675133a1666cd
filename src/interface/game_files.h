// Where the game keeps the files that the updater, the patch library and the release tool look
// at, relative to the install directory: with '/' between names as the engine and the patch
// spell paths, and with '\' as the updater's Win32 paths do (the two name the same file).
// Macros, so that C and string literals can use them; no system header.
#pragma once

// The game's executable: its ProductVersion says which build is installed.
#define TILV2_GAME_EXECUTABLE "TLBin/tilv2.exe"
#define TILV2_GAME_EXECUTABLE_WIN32 "TLBin\\tilv2.exe"
