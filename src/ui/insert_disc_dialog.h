// The modal prompt that asks the player to insert the game's disc.
#pragma once

#include <windows.h>

// Ends the dialog with 1 for OK and 0 for Cancel or the close box.
INT_PTR CALLBACK InsertDiscDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
