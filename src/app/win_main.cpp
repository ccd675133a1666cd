// The updater's Windows GUI entry point.
#include <windows.h>

#include "app/run_updater.h"
#include "app/system_library.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR arguments,
                   int showCommand) {
  // Before anything else can load a DLL by name.
  RestrictDllSearch();
  return RunUpdater(instance, previousInstance, arguments, showCommand);
}
