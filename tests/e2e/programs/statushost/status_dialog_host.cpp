// A test program that shows the real status dialog over the real main window and steps its
// progress bar through given values, so that a screenshot can be taken at each step.
//
// Usage: status_dialog_host.exe STEP_FILE [PERCENT...]
// Step 0 is the dialog as it opens; step i (1, 2, ...) follows SetProgress(PERCENT i). After
// each step the program appends one line to STEP_FILE:
//   step <i> <stored progressPercent> <left> <top> <right> <bottom>
// with the progress area's client rectangle in screen coordinates, and then waits, pumping
// messages, until the file STEP_FILE.<i>.next exists (at most 60 s). After the last step it
// closes its windows and exits with 0; it exits with 1 on bad arguments or a timeout.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/updater_state.h"
#include "resource_ids.h"
#include "text/message_font.h"
#include "ui/main_window.h"
#include "ui/status_dialog.h"

namespace {

constexpr DWORD kStepTimeoutMs = 60000;

// Dispatches what is queued for about the given time, so that paints are done.
void PumpFor(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  do {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    Sleep(10);
  } while (GetTickCount() - start < milliseconds);
}

bool ReportStep(const std::string& stepFile, int step) {
  HWND area = GetDlgItem(gState.statusDialog, kStatusProgressItem);
  RECT client;
  GetClientRect(area, &client);
  POINT topLeft{client.left, client.top}, bottomRight{client.right, client.bottom};
  ClientToScreen(area, &topLeft);
  ClientToScreen(area, &bottomRight);
  FILE* out = std::fopen(stepFile.c_str(), "a");
  if (out == nullptr) return false;
  std::fprintf(out, "step %d %d %ld %ld %ld %ld\n", step, gState.progressPercent, topLeft.x,
               topLeft.y, bottomRight.x, bottomRight.y);
  std::fclose(out);
  return true;
}

bool WaitForNext(const std::string& stepFile, int step) {
  const std::string next = stepFile + "." + std::to_string(step) + ".next";
  const DWORD start = GetTickCount();
  while (GetFileAttributesA(next.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount() - start > kStepTimeoutMs) return false;
    PumpFor(20);
  }
  return true;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  if (__argc < 2) return 1;
  const std::string stepFile = __argv[1];
  FillCatalogue();
  SelectLanguage();
  CreateMessageFont();
  if (RegisterMainClass(instance) == 0) return 1;
  if (!CreateMainWindow(instance, showCommand)) return 1;
  gState.autoPlayMessage = RegisterWindowMessageA("QueryCancelAutoPlay");
  ShowStatusDialog();
  if (gState.statusDialog == nullptr) return 1;
  for (int step = 0; step < __argc - 1; ++step) {
    if (step > 0) SetProgress(std::atoi(__argv[step + 1]));
    PumpFor(150);
    if (!ReportStep(stepFile, step) || !WaitForNext(stepFile, step)) return 1;
  }
  DestroyWindow(gState.mainWindow);
  PumpFor(50);
  return 0;
}
