// The status dialog: heading, caption, status line, the self-drawn red progress bar and Cancel.
#pragma once

#include <windows.h>

#include "ui/progress_bar_geometry.h"

// The private message that asks the dialog to redraw the bar from the stored progress.
inline constexpr UINT kProgressRedrawMessage = WM_USER + 100;

// Sets the catalogue font on a dialog item (without redrawing), then its text.
void SetItemTextAndFont(HWND dialog, int item, const char* text);

// Opens the modeless status dialog owned by the main window; does nothing when it is shown.
void ShowStatusDialog();

// Sets the status line; a null text empties it. Does nothing while the dialog is not shown.
// A text whose ANSI form exceeds 2048 bytes is cut at a character boundary.
void SetStatusText(const char16_t* text);

// Stores percent and redraws the bar at once; does nothing while the dialog is not shown or when
// percent equals the stored value.
void SetProgress(int percent);

// Destroys the status dialog; after it the dialog is not shown again in the run.
void CloseStatusDialog();

INT_PTR CALLBACK StatusDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The GDI objects the bar is drawn with.
struct ProgressBarTools {
  HPEN blackPen;
  HPEN nullPen;
  HBRUSH whiteBrush;
  HBRUSH redBrush;
};

// Draws the bar for the progress rectangle area and a clamped percent into dc, in the given
// mode, and leaves dc with the pen and brush it had before.
void DrawProgressBar(HDC dc, const ProgressBarTools& tools, const RECT& area, int percent,
                     BarMode mode);
