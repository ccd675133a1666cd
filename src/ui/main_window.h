// The main window, its class, bounded message pumping, message boxes and centring.
#pragma once

#include <windows.h>

// Registers "CustomPatchWClass"; the class atom, or 0 on failure.
ATOM RegisterMainClass(HINSTANCE instance);

// Creates, centres and shows the main window; 1 on success, 0 when it cannot be created.
int CreateMainWindow(HINSTANCE instance, int showCommand);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Moves a window to the centre of its parent (or of the desktop), kept on the desktop.
void CenterWindow(HWND window);

// The most messages one bounded pump dispatches.
inline constexpr int kPumpMessageLimit = 9;

// Dispatches at most nine queued messages. -1 when it stopped without meeting a quit message;
// otherwise the quit message's code (the quit message is removed and not dispatched).
int PumpMessages();

// PumpMessages that also tells a quit message apart from none: *sawQuit is true when it met
// one, even one whose code is -1. The run's PumpOrUnwind is built on it.
int PumpBounded(bool* sawQuit);

// Shows a catalogue text in a message box with an empty caption and an OK button, owned by the
// status dialog while it exists and by the main window otherwise. Shows nothing in silent mode.
int ShowMessage(const char16_t* text);
