// The status dialog: heading, caption, status line, the self-drawn red progress bar and Cancel.
#pragma once

#include <windows.h>

// The private message that asks the dialog to redraw the bar from the stored progress.
inline constexpr UINT kProgressRedrawMessage = WM_USER + 100;

// Sets the catalogue font on a dialog item (without redrawing), then its text.
void SetItemTextAndFont(HWND dialog, int item, const char* text);

// Opens the modeless status dialog owned by the main window; does nothing when it is shown.
void ShowStatusDialog();

// Sets the status line; a null text empties it. Does nothing while the dialog is not shown.
void SetStatusText(const char16_t* text);

// Stores percent and redraws the bar at once; does nothing while the dialog is not shown or when
// percent equals the stored value.
void SetProgress(int percent);

// Destroys the status dialog; after it the dialog is not shown again in the run.
void CloseStatusDialog();

INT_PTR CALLBACK StatusDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
