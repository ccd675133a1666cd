// The status dialog and its progress bar, drawn straight onto the progress area so that it
// moves even while the copy and extraction loops pump no messages.
#include "ui/status_dialog.h"

#include "core/updater_state.h"
#include "resource_ids.h"
#include "text/message_font.h"
#include "ui/main_window.h"

namespace {

// The bar's drawing state, valid while the dialog exists.
struct ProgressBarState {
  HWND area = nullptr;  // item 1016
  RECT rect = {};       // its client rectangle, refreshed by every paint of the dialog
  ProgressBarTools tools = {};
};

ProgressBarState gBar;

// Converts a catalogue text into a 2048-byte buffer and labels a dialog item with it.
void LabelItem(HWND dialog, int item, MessageId id) {
  char text[2048];
  NarrowTextCut(MessageText(id), text, sizeof text);
  SetItemTextAndFont(dialog, item, text);
}

// Clamps the stored progress (storing the clamped value back) and draws the bar with it.
void RedrawBar(BarMode mode) {
  gState.progressPercent = ClampProgress(gState.progressPercent);
  HDC dc = GetDC(gBar.area);
  DrawProgressBar(dc, gBar.tools, gBar.rect, gState.progressPercent, mode);
  ReleaseDC(gBar.area, dc);
}

INT_PTR OnQueryCancelAutoPlay(HWND dialog) {
  SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 1);
  return TRUE;
}

INT_PTR OnInitDialog(HWND dialog) {
  CenterWindow(dialog);
  char caption[2048];
  NarrowTextCut(MessageText(MsgApplying), caption, sizeof caption);
  SetWindowTextA(dialog, caption);
  gBar.area = GetDlgItem(dialog, kStatusProgressItem);
  gBar.rect = {};
  gState.progressPercent = 0;
  gBar.tools.whiteBrush = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  gBar.tools.redBrush = CreateSolidBrush(RGB(255, 0, 0));
  gBar.tools.blackPen = static_cast<HPEN>(GetStockObject(BLACK_PEN));
  gBar.tools.nullPen = static_cast<HPEN>(GetStockObject(NULL_PEN));
  return FALSE;  // no initial focus asked for
}

INT_PTR OnDestroy() {
  DeleteObject(gBar.tools.redBrush);
  gBar.tools.redBrush = nullptr;
  gState.statusVisible = 0;
  gState.statusDialog = nullptr;
  return FALSE;
}

// Only the Cancel button's click (identifier 2, notification 0) counts; the close box arrives
// as the same command through the standard dialog handling.
INT_PTR OnCommand(WPARAM wParam) {
  if (wParam != IDCANCEL) return FALSE;
  gState.abortRequested = 1;
  CloseStatusDialog();
  return TRUE;
}

// Repaints the progress area's own background, then draws the framed bar over it; the
// standard dialog painting goes on afterwards.
INT_PTR OnPaint() {
  InvalidateRect(gBar.area, nullptr, TRUE);
  UpdateWindow(gBar.area);
  GetClientRect(gBar.area, &gBar.rect);
  RedrawBar(BarMode::Full);
  return FALSE;
}

INT_PTR OnProgressRedraw() {
  RedrawBar(BarMode::Incremental);
  return FALSE;
}

// Text on buttons and static items goes on a transparent background; the null brush leaves
// the colours to the standard handling.
INT_PTR OnControlColor(HDC dc) {
  SetBkMode(dc, TRANSPARENT);
  return 0;
}

HGDIOBJ PenFor(const ProgressBarTools& tools, BarPen pen) {
  return pen == BarPen::Black ? tools.blackPen : tools.nullPen;
}

HGDIOBJ BrushFor(const ProgressBarTools& tools, BarBrush brush) {
  return brush == BarBrush::White ? tools.whiteBrush : tools.redBrush;
}

}  // namespace

void DrawProgressBar(HDC dc, const ProgressBarTools& tools, const RECT& area, int percent,
                     BarMode mode) {
  const BarPlan plan =
      PlanProgressBar(mode, {area.left, area.top, area.right, area.bottom}, percent);
  // A full drawing starts with the frame's pen and brush, an incremental one with the red part's.
  const bool full = mode == BarMode::Full;
  HGDIOBJ previousPen = SelectObject(dc, full ? tools.blackPen : tools.nullPen);
  HGDIOBJ previousBrush = SelectObject(dc, full ? tools.whiteBrush : tools.redBrush);
  for (int i = 0; i < plan.count; ++i) {
    const BarPart& part = plan.parts[i];
    SelectObject(dc, PenFor(tools, part.pen));
    SelectObject(dc, BrushFor(tools, part.brush));
    Rectangle(dc, part.rect.left, part.rect.top, part.rect.right, part.rect.bottom);
  }
  SelectObject(dc, previousBrush);
  SelectObject(dc, previousPen);
}

void SetItemTextAndFont(HWND dialog, int item, const char* text) {
  HWND control = GetDlgItem(dialog, item);
  SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(MessageFont()), FALSE);
  SendMessageA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

void ShowStatusDialog() {
  if (gState.statusVisible) return;
  gState.statusVisible = 1;
  gState.statusDialog = CreateDialogParamA(gState.instance, kStatusDialogTemplate,
                                           gState.mainWindow, StatusDialogProc, 0);
  LabelItem(gState.statusDialog, kStatusHeadingItem, MsgTitle);
  LabelItem(gState.statusDialog, kStatusCancelItem, MsgCancel);
  // Paint once now: the disc restore that may follow does not pump messages, and the bar can
  // only be drawn once a paint has measured the progress area.
  if (gState.statusDialog != nullptr) UpdateWindow(gState.statusDialog);
}

void SetStatusText(const char16_t* text) {
  if (!gState.statusVisible) return;
  char line[2048];
  if (text == nullptr) {
    line[0] = '\0';
  } else {
    NarrowTextCut(text, line, sizeof line);
  }
  SetItemTextAndFont(gState.statusDialog, kStatusLineItem, line);
}

void SetProgress(int percent) {
  if (!gState.statusVisible || percent == gState.progressPercent) return;
  gState.progressPercent = percent;
  SendMessageA(gState.statusDialog, kProgressRedrawMessage, 0, 0);
}

void CloseStatusDialog() {
  DestroyWindow(gState.statusDialog);
  gState.statusVisible = 0;
}

INT_PTR CALLBACK StatusDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  // First, and also while the message is not registered yet and its number is still 0.
  if (message == gState.autoPlayMessage) {
    return OnQueryCancelAutoPlay(dialog);
  }
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog(dialog);
    case WM_DESTROY:
      return OnDestroy();
    case WM_COMMAND:
      return OnCommand(wParam);
    case WM_PAINT:
      return OnPaint();
    case kProgressRedrawMessage:
      return OnProgressRedraw();
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return OnControlColor(reinterpret_cast<HDC>(wParam));
    case WM_CTLCOLORDLG:
      return 0;
    default:
      return FALSE;
  }
}
