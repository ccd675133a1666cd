// Placeholder until the status dialog lands: the run goes on with no dialog shown.
#include "ui/status_dialog.h"

#include "app/updater_state.h"

void SetItemTextAndFont(HWND, int, const char*) {}
void ShowStatusDialog() {}
void SetStatusText(const char16_t*) {}
void SetProgress(int) {}
void CloseStatusDialog() {}
INT_PTR CALLBACK StatusDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
