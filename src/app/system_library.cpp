// Where the updater takes DLLs from: the system directory only.
#include "app/system_library.h"

#include <cstdio>

#include "interface/path_limits.h"

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD flags);

FARPROC FindInLoadedModule(const char* moduleName, const char* functionName) {
  const HMODULE module = GetModuleHandleA(moduleName);
  return module != nullptr ? GetProcAddress(module, functionName) : nullptr;
}

SystemFunctionFinder gFinder = FindInLoadedModule;

}  // namespace

FARPROC FindSystemFunction(const char* moduleName, const char* functionName) {
  return gFinder(moduleName, functionName);
}

void SetSystemFunctionFinder(SystemFunctionFinder finder) {
  gFinder = finder != nullptr ? finder : FindInLoadedModule;
}

bool RestrictDllSearch() {
  const FARPROC found = FindSystemFunction("kernel32.dll", "SetDefaultDllDirectories");
  // FARPROC is the generic export type; the function's real type is the system's.
  const auto setDefault =
      reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void (*)()>(found));
  if (setDefault != nullptr && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return true;
  SetDllDirectoryA("");
  return false;
}

HMODULE LoadSystemLibrary(const char* fileName) {
  // Named by its full path: a bare name would also match a module of that name that is already
  // loaded from somewhere else.
  char path[kPathBytes];
  const UINT directoryLength = GetSystemDirectoryA(path, sizeof path);
  if (directoryLength == 0 || directoryLength >= sizeof path) return nullptr;
  const int length =
      std::snprintf(path + directoryLength, sizeof path - directoryLength, "\\%s", fileName);
  if (length < 0 || static_cast<unsigned>(length) >= sizeof path - directoryLength) {
    return nullptr;
  }
  // Its own imports are looked for in the system directory too. A system that does not know
  // that flag refuses it; it then looks for them beside the DLL first, which is the same place.
  HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module;
}
