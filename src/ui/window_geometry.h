// The arithmetic of centring a window over its reference window, kept on the desktop.
#pragma once

struct ScreenRect {
  int left;
  int top;
  int right;
  int bottom;
};

struct WindowPlacement {
  int x;
  int y;
  int width;
  int height;
};

// Centres window over reference (integer division truncating toward zero), moves it to no less
// than 0, shortens it to the desktop's right and bottom coordinates, and pulls it back so that it
// ends on the desktop. All in signed 32-bit screen coordinates.
WindowPlacement CenteredPlacement(const ScreenRect& reference, const ScreenRect& window,
                                  const ScreenRect& desktop);
