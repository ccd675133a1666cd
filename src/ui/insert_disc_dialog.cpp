// Placeholder until the insert-disc prompt lands.
#include "ui/insert_disc_dialog.h"

INT_PTR CALLBACK InsertDiscDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
