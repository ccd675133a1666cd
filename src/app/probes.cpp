// The installation probes. Each reports success or failure and fills the caller's buffer; none
// changes anything on the machine.
#include "app/probes.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "app/system_library.h"
#include "core/edition_table.h"
#include "core/text_match.h"
#include "core/updater_state.h"
#include "core/version_text.h"
#include "interface/game_files.h"

namespace {

constexpr char kGameKey[] = "SOFTWARE\\VORNAK GAMES\\The Tilv 2";
constexpr char kExecutableSuffix[] = "\\" TILV2_GAME_EXECUTABLE_WIN32;

// Reads a registry value as a terminated text into out. A value that fills the whole buffer
// without a terminator cannot be terminated without cutting it, and fails.
bool QueryText(HKEY key, const char* name, char* out, std::size_t capacity) {
  DWORD size = static_cast<DWORD>(capacity);
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  if (size > capacity) return false;
  if (strnlen(out, size) == size) {
    if (size == capacity) return false;
    out[size] = '\0';
  }
  return true;
}

// The two functions of VERSION.dll the version probe uses. VERSION.dll is not one of the
// system's known DLLs, so a static import of it would be looked for beside the updater first;
// it is loaded from the system directory on first use instead.
struct VersionFunctions {
  decltype(&GetFileVersionInfoSizeA) GetFileVersionInfoSizeA = nullptr;
  decltype(&GetFileVersionInfoA) GetFileVersionInfoA = nullptr;
};

// The functions, or nulls when VERSION.dll or one of them cannot be had.
const VersionFunctions& Version() {
  static const VersionFunctions functions = [] {
    VersionFunctions found;
    const HMODULE module = LoadSystemLibrary("version.dll");
    if (module == nullptr) return found;
    // FARPROC is the generic export type; the functions' real types are the system's.
    const auto resolve = [module](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
          reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    };
    resolve(found.GetFileVersionInfoSizeA, "GetFileVersionInfoSizeA");
    resolve(found.GetFileVersionInfoA, "GetFileVersionInfoA");
    return found;
  }();
  return functions;
}

}  // namespace

bool IsProcessRunning(const char* name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (ContainsNoCase(name, entry.szExeFile)) {
      CloseHandle(snapshot);
      return true;
    }
  }
  CloseHandle(snapshot);
  return false;
}

bool ReadInstallDir(char* out) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGameKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  char directory[kPathBytes];
  const bool read = QueryText(key, "Install Dir", directory, sizeof directory);
  RegCloseKey(key);
  if (!read) return false;
  const std::size_t length = std::strlen(directory);
  if (length > 0 && directory[length - 1] == '\\') directory[length - 1] = '\0';
  std::strcpy(out, directory);
  return true;
}

bool HasAdminAccess() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGameKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

bool ReadRegionCode(char* out, std::size_t capacity) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGameKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  const bool read = QueryText(key, "Region", out, capacity);
  RegCloseKey(key);
  return read;
}

bool FindEdition(const char* code) {
  const int group = FindEditionGroup(code);
  if (group < 0) return false;
  gState.edition = static_cast<Edition>(group);
  return true;
}

bool ReadProductVersion(const char* installDir, char* out, std::size_t capacity) {
  char path[kPathBytes];
  // A directory too long for the executable's path cannot hold a readable game.
  const int length = std::snprintf(path, sizeof path, "%s%s", installDir, kExecutableSuffix);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
  const VersionFunctions& version = Version();
  if (version.GetFileVersionInfoSizeA == nullptr || version.GetFileVersionInfoA == nullptr) {
    return false;
  }
  DWORD handle = 0;
  version.GetFileVersionInfoSizeA(path, &handle);
  static unsigned char versionInfo[kVersionInfoBytes];
  std::memset(versionInfo, 0, sizeof versionInfo);
  if (!version.GetFileVersionInfoA(path, handle, sizeof versionInfo, versionInfo)) return false;
  return FindProductVersionValue(versionInfo, sizeof versionInfo, out, capacity);
}

unsigned FreeMegabytes(const char* directory) {
  ULARGE_INTEGER available, total, totalFree;
  if (!GetDiskFreeSpaceExA(directory, &available, &total, &totalFree)) return 0;
  return static_cast<unsigned>(totalFree.QuadPart >> 20);
}
