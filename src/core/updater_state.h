// The one process-wide record of run state, shared by the run sequence and the window procedures.
#pragma once

#include <windows.h>

enum Edition : int {
  EditionDvd = 0,
  EditionCd = 1,
};

struct UpdaterState {
  bool adminCheckEnabled = true;
  unsigned char silent = 0;
  HINSTANCE instance = nullptr;
  HWND mainWindow = nullptr;
  HWND statusDialog = nullptr;
  int statusVisible = 0;
  int progressPercent = 0;
  UINT autoPlayMessage = 0;
  Edition edition = EditionDvd;
  bool discRestoreNeeded = false;
  int patchResult = 0;
  int abortRequested = 0;
  int patchInProgress = 0;
  int closeRequested = 0;
};

extern UpdaterState gState;

// Puts the record back to its start values (for tests that run several scenarios in one process).
void ResetUpdaterState();
