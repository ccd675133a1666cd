// A stand-in for a DLL that someone put beside the updater in a download folder. Loaded into
// any process it writes a marker file beside itself (its own path + ".loaded", holding the
// path of the process's program), so the bench can tell that it was loaded. Under the name
// version.dll it also passes the VERSION functions the updater and the system DLLs use on to
// the system's own VERSION.dll, so a process that loads it goes on as usual: the attack stays
// unnoticed unless the marker is looked for. A call that comes from a module outside the
// system directory (the program, or a DLL of its own) is noted in its path + ".called", one
// line per call: the function and the calling module.
#include <windows.h>

#include <string>

namespace {

HMODULE gSelf = nullptr;

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

// Appends a line (UTF-16) to this DLL's path + suffix.
void AppendMarker(const wchar_t* suffix, const std::wstring& line) {
  const std::wstring self = ModulePath(gSelf);
  if (self.empty()) return;
  HANDLE file =
      CreateFileW((self + suffix).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::wstring text = line + L"\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
}

// Notes a call whose return address lies in a module outside the system directory.
void NoteCaller(void* returnAddress, const wchar_t* function) {
  HMODULE caller = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(returnAddress), &caller)) {
    return;
  }
  const std::wstring path = ModulePath(caller);
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  const bool fromSystem = length > 0 && length < MAX_PATH && path.size() > length &&
                          _wcsnicmp(path.c_str(), system, length) == 0 && path[length] == L'\\';
  if (!fromSystem) AppendMarker(L".called", std::wstring(function) + L" " + path);
}

// The system's VERSION.dll, by its full path (the planted file has the same name).
HMODULE SystemVersion() {
  static HMODULE module = [] {
    wchar_t path[MAX_PATH];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH - 16) return HMODULE{nullptr};
    return LoadLibraryW((std::wstring(path, length) + L"\\version.dll").c_str());
  }();
  return module;
}

template <typename Function>
Function Real(const char* name) {
  const HMODULE module = SystemVersion();
  const FARPROC found = module != nullptr ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

}  // namespace

extern "C" {

DWORD WINAPI PlantedGetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle) {
  NoteCaller(__builtin_return_address(0), L"GetFileVersionInfoSizeA");
  const auto real = Real<decltype(&GetFileVersionInfoSizeA)>("GetFileVersionInfoSizeA");
  return real != nullptr ? real(file, handle) : 0;
}

DWORD WINAPI PlantedGetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  NoteCaller(__builtin_return_address(0), L"GetFileVersionInfoSizeW");
  const auto real = Real<decltype(&GetFileVersionInfoSizeW)>("GetFileVersionInfoSizeW");
  return real != nullptr ? real(file, handle) : 0;
}

BOOL WINAPI PlantedGetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data) {
  NoteCaller(__builtin_return_address(0), L"GetFileVersionInfoA");
  const auto real = Real<decltype(&GetFileVersionInfoA)>("GetFileVersionInfoA");
  return real != nullptr && real(file, handle, size, data);
}

BOOL WINAPI PlantedGetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) {
  NoteCaller(__builtin_return_address(0), L"GetFileVersionInfoW");
  const auto real = Real<decltype(&GetFileVersionInfoW)>("GetFileVersionInfoW");
  return real != nullptr && real(file, handle, size, data);
}

BOOL WINAPI PlantedVerQueryValueA(LPCVOID block, LPCSTR name, LPVOID* value, PUINT length) {
  NoteCaller(__builtin_return_address(0), L"VerQueryValueA");
  const auto real = Real<decltype(&VerQueryValueA)>("VerQueryValueA");
  return real != nullptr && real(block, name, value, length);
}

BOOL WINAPI PlantedVerQueryValueW(LPCVOID block, LPCWSTR name, LPVOID* value, PUINT length) {
  NoteCaller(__builtin_return_address(0), L"VerQueryValueW");
  const auto real = Real<decltype(&VerQueryValueW)>("VerQueryValueW");
  return real != nullptr && real(block, name, value, length);
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    gSelf = instance;
    AppendMarker(L".loaded", ModulePath(nullptr));
  }
  return TRUE;
}
