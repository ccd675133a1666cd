// The update run: the one fixed order of checks and steps, and the process exit code.
#pragma once

#include <windows.h>

inline constexpr unsigned kRequiredFreeMegabytes = 200;
inline constexpr int kDiscRestoreMaxBuild = 932;
inline constexpr int kUpToDateMinBuild = 1022;

// The body of WinMain: 0 when the game was updated or is already up to date, -1 otherwise.
int RunUpdater(HINSTANCE instance, HINSTANCE previousInstance, const char* arguments,
               int showCommand);
