// The insert-disc prompt: names the disc of the installed edition; OK asks the run to look for
// it again, Cancel or the close box gives up. Escape raises identifier 2, which no item has.
#include "ui/insert_disc_dialog.h"

#include "core/updater_state.h"
#include "resource_ids.h"
#include "text/message_font.h"
#include "ui/main_window.h"
#include "ui/status_dialog.h"

namespace {

void LabelItem(HWND dialog, int item, MessageId id) {
  char text[2048];
  NarrowTextCut(MessageText(id), text, sizeof text);
  SetItemTextAndFont(dialog, item, text);
}

INT_PTR OnQueryCancelAutoPlay(HWND dialog) {
  SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 1);
  return TRUE;
}

INT_PTR OnInitDialog(HWND dialog) {
  CenterWindow(dialog);
  const MessageId prompt = gState.edition == EditionDvd ? MsgInsertDvd : MsgInsertCd4;
  LabelItem(dialog, kInsertDiscTextItem, prompt);
  LabelItem(dialog, kInsertDiscOkItem, MsgOk);
  LabelItem(dialog, kInsertDiscCancelItem, MsgCancel);
  return TRUE;  // the system focuses the first tab stop, OK
}

INT_PTR OnCommand(HWND dialog, WORD item) {
  if (item == kInsertDiscOkItem) EndDialog(dialog, 1);
  if (item == kInsertDiscCancelItem) EndDialog(dialog, 0);
  return FALSE;
}

INT_PTR OnClose(HWND dialog) {
  EndDialog(dialog, 0);
  return FALSE;
}

}  // namespace

INT_PTR CALLBACK InsertDiscDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  // First, and also while the message is not registered yet and its number is still 0.
  if (message == gState.autoPlayMessage) {
    return OnQueryCancelAutoPlay(dialog);
  }
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog(dialog);
    case WM_COMMAND:
      return OnCommand(dialog, LOWORD(wParam));
    case WM_CLOSE:
      return OnClose(dialog);
    default:
      return FALSE;
  }
}
