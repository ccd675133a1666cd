// Where the updater takes DLLs from. It is often run from a download folder, where anything may
// lie beside it; only the system directory is trusted.
#pragma once

#include <windows.h>

// Restricts the DLL search of the whole process to the system directory, so that no DLL that
// lies beside the updater or in the current directory is loaded by name. Called first thing in
// the entry point. Uses SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) where the system
// has it (Windows 8 and later, Vista and 7 with KB2533623); elsewhere it can only take the
// current directory out of the search (SetDllDirectoryA with an empty text), which is why DLLs
// the updater needs beyond the known system DLLs are loaded through LoadSystemLibrary too.
// True when the search is restricted to the system directory.
bool RestrictDllSearch();

// Loads the DLL of that file name (for example "version.dll") by its full path in the system
// directory, with its own imports looked for there too, even when a module of that name from
// elsewhere is already loaded; null when it is not there or the path would pass the path limit.
HMODULE LoadSystemLibrary(const char* fileName);

// The export of a system DLL the process has already loaded (kernel32.dll, user32.dll), or null
// where this system lacks it. Functions that not every supported system has are resolved here at
// run time: a static import of one would keep the updater from starting on a system without it.
FARPROC FindSystemFunction(const char* moduleName, const char* functionName);

// What FindSystemFunction asks. SetSystemFunctionFinder replaces it, so that a test can stand in
// for the system (a function that is there, or missing); null puts the system's own back.
using SystemFunctionFinder = FARPROC (*)(const char* moduleName, const char* functionName);
void SetSystemFunctionFinder(SystemFunctionFinder finder);
