// The updater's main window: the application window behind the dialogs.
#include "ui/main_window.h"

#include "core/updater_state.h"
#include "resource_ids.h"
#include "text/message_font.h"
#include "ui/window_geometry.h"

namespace {

// CreateMainWindow finds the class by this name, so registration and creation must share it.
constexpr char kMainClassName[] = "CustomPatchWClass";

// Reached through OnClose or any other destruction of the window, so the abort flag is set here as
// well.
LRESULT OnDestroy() {
  gState.abortRequested = 1;
  if (gState.statusVisible) {
    DestroyWindow(gState.statusDialog);
    // Cleared so that OnSetFocus no longer passes the focus to a destroyed window.
    gState.statusVisible = 0;
  }
  PostQuitMessage(0);
  return 0;
}

LRESULT OnSetFocus(HWND window, WPARAM wParam, LPARAM lParam) {
  if (gState.statusVisible) {
    SetFocus(gState.statusDialog);
    return 0;
  }
  return DefWindowProcA(window, WM_SETFOCUS, wParam, lParam);
}

// During a patch the window stays open and only the two flags record the wish to close. Otherwise
// DestroyWindow runs OnDestroy before this returns.
LRESULT OnClose(HWND window) {
  gState.abortRequested = 1;
  if (gState.patchInProgress) {
    gState.closeRequested = 1;
  } else {
    DestroyWindow(window);
  }
  return 0;
}

ScreenRect ToScreenRect(const RECT& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }

}  // namespace

ATOM RegisterMainClass(HINSTANCE instance) {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(kAppIconId));
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = CreateSolidBrush(GetSysColor(COLOR_APPWORKSPACE));
  windowClass.lpszClassName = kMainClassName;
  return RegisterClassA(&windowClass);
}

int CreateMainWindow(HINSTANCE instance, int showCommand) {
  gState.instance = instance;
  char title[2048];
  NarrowTextCut(MessageText(MsgTitle), title, sizeof title);
  // MainWindowProc already receives messages during this call, before gState.mainWindow is
  // assigned, so the handlers use the window they are passed.
  gState.mainWindow =
      CreateWindowExA(0, kMainClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (gState.mainWindow == nullptr) return 0;
  // Centred while still hidden, so the window doesn't appear in one place and jump to another.
  CenterWindow(gState.mainWindow);
  ShowWindow(gState.mainWindow, showCommand);
  UpdateWindow(gState.mainWindow);
  return 1;
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // First, and also while the message is not registered yet and its number is still 0.
  if (message == gState.autoPlayMessage) return 1;
  switch (message) {
    case WM_DESTROY:
      return OnDestroy();
    case WM_SETFOCUS:
      return OnSetFocus(window, wParam, lParam);
    case WM_CLOSE:
      return OnClose(window);
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

void CenterWindow(HWND window) {
  // For an owned popup such as a dialog GetParent gives the owner, so a dialog is centred over the
  // window that opened it. The main window has neither and falls back to the desktop.
  HWND reference = GetParent(window);
  HWND desktop = GetDesktopWindow();
  if (reference == nullptr) reference = desktop;
  RECT referenceRect, windowRect, desktopRect;
  GetWindowRect(reference, &referenceRect);
  GetWindowRect(window, &windowRect);
  GetWindowRect(desktop, &desktopRect);
  const WindowPlacement placement = CenteredPlacement(
      ToScreenRect(referenceRect), ToScreenRect(windowRect), ToScreenRect(desktopRect));
  MoveWindow(window, placement.x, placement.y, placement.width, placement.height, TRUE);
}

int PumpBounded(bool* sawQuit) {
  MSG message;
  *sawQuit = false;
  // A quit message takes up a turn too, but returns at once. With 12 ordinary messages queued,
  // nine are dispatched and three wait for the next call.
  for (int dispatched = 0; dispatched < kPumpMessageLimit; ++dispatched) {
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return -1;
    if (message.message == WM_QUIT) {
      *sawQuit = true;
      return static_cast<int>(message.wParam);
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return -1;
}

// A result of -1 may also be a quit message with that code; callers that must know use
// PumpBounded.
int PumpMessages() {
  bool sawQuit;
  return PumpBounded(&sawQuit);
}

int ShowMessage(const char16_t* text) {
  // Returns before any window is made, so no modal loop runs and queued messages stay put. The 0
  // differs from IDOK, which is 1.
  if (gState.silent) return 0;
  char converted[4096];
  NarrowTextCut(text, converted, sizeof converted);
  HWND owner = gState.statusDialog != nullptr ? gState.statusDialog : gState.mainWindow;
  return MessageBoxA(owner, converted, "", MB_OK);
}
