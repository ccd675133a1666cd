// Centring arithmetic, kept apart from the window functions so it is testable anywhere.
#include "ui/window_geometry.h"

WindowPlacement CenteredPlacement(const ScreenRect& reference, const ScreenRect& window,
                                  const ScreenRect& desktop) {
  int width = window.right - window.left;
  int height = window.bottom - window.top;
  int x = reference.left + ((reference.right - reference.left) - width) / 2;
  int y = reference.top + ((reference.bottom - reference.top) - height) / 2;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  // Cutting the size before the pull-back below keeps x and y from going negative again. A 1200
  // wide window over a 1024 wide desktop first gets x = -88, then 0; its width becomes 1024, so x
  // stays 0.
  if (width > desktop.right) width = desktop.right;
  if (height > desktop.bottom) height = desktop.bottom;
  if (x + width > desktop.right) x = desktop.right - width;
  if (y + height > desktop.bottom) y = desktop.bottom - height;
  return {x, y, width, height};
}
