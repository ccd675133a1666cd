// dll_apply: loads a patch library from a path, calls its ordinal 1 (PatchApply32) with the
// command line the updater builds and a callback that answers like the updater's does without
// a window, and prints the call's result, its wall time and the process's peak memory.
//
// usage: dll_apply LIBRARY UPDATER_FILE INSTALL_DIRECTORY
//        dll_apply --load-only LIBRARY     (loads and unloads only: the process's own baseline)
// Output, one line: "result R seconds S peak_working_set_bytes B notifications N".
// Exit code: 0 when the library returned 0, 1 when it returned anything else, 2 on misuse.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>

#include "interface/patch_library_abi.h"

namespace {

unsigned long notifications = 0;
bool stopped = false;

// Replies as the updater does, without windows: "ANSI" to the encoding question, "Y" to the
// question whether to begin changing files, null to a fatal error and to the stop requests,
// and an empty text to every notification.
const char* PATCH_API_CALL Callback(uint32_t id, void* parameter) {
  ++notifications;
  if (stopped) return nullptr;
  switch (id) {
    case kPatchQueryEncoding:
      return "ANSI";
    case kPatchQueryProceed:
      return "Y";
    case kPatchNotifyFatal:
      stopped = true;
      return nullptr;
    case kPatchNotifyStop15:
    case kPatchNotifyStop17:
    case kPatchNotifyStop18:
    case kPatchNotifyStop20:
      return nullptr;
    case kPatchNotifyStatusText:
    case kPatchNotifyWarning:
    case kPatchNotifyError:
      if (id != kPatchNotifyStatusText)
        std::fprintf(stderr, "dll_apply: library notification %u\n", unsigned(id));
      (void)parameter;
      return "";
    default:
      return "";
  }
}

SIZE_T PeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
             ? counters.PeakWorkingSetSize
             : 0;
}

HMODULE Load(const char* path) {
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr)
    std::fprintf(stderr, "dll_apply: cannot load %s (error %lu)\n", path, GetLastError());
  return library;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load-only") == 0) {
    HMODULE library = Load(argv[2]);
    if (library == nullptr) return 2;
    FreeLibrary(library);
    std::printf("result 0 seconds 0 peak_working_set_bytes %lu notifications 0\n",
                static_cast<unsigned long>(PeakWorkingSet()));
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: dll_apply LIBRARY UPDATER_FILE INSTALL_DIRECTORY\n"
                 "       dll_apply --load-only LIBRARY\n");
    return 2;
  }
  // The command line exactly as the updater composes it: the updater's own path, then the
  // install directory in the OEM code page, each quoted, and one trailing blank.
  char directory[MAX_PATH];
  if (std::strlen(argv[3]) >= sizeof directory) {
    std::fprintf(stderr, "dll_apply: install directory path too long\n");
    return 2;
  }
  CharToOemA(argv[3], directory);
  char commandLine[520];
  const int length =
      std::snprintf(commandLine, sizeof commandLine, "/z \"%s\" \"%s\" ", argv[2], directory);
  if (length < 0 || size_t(length) >= sizeof commandLine) {
    std::fprintf(stderr, "dll_apply: command line over 519 bytes\n");
    return 2;
  }

  HMODULE library = Load(argv[1]);
  if (library == nullptr) return 2;
  const FARPROC export1 = GetProcAddress(library, MAKEINTRESOURCEA(kPatchApplyOrdinal));
  if (export1 == nullptr) {
    std::fprintf(stderr, "dll_apply: %s has no export at ordinal %d\n", argv[1],
                 int(kPatchApplyOrdinal));
    return 2;
  }
  const auto entry = reinterpret_cast<PatchApply32Function>(reinterpret_cast<void (*)()>(export1));

  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const int result = entry(commandLine, Callback, 1);
  QueryPerformanceCounter(&end);
  FreeLibrary(library);

  std::printf("result %d seconds %.3f peak_working_set_bytes %lu notifications %lu\n", result,
              double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart),
              static_cast<unsigned long>(PeakWorkingSet()), notifications);
  return result == 0 ? 0 : 1;
}
