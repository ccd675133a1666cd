// The updater's Windows GUI entry point.
#include <windows.h>

#include "app/run_updater.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR arguments,
                   int showCommand) {
  return RunUpdater(instance, previousInstance, arguments, showCommand);
}
