/*
 * Checks the centring arithmetic with plain numbers, without creating a window. The table runs
 * each case through CenteredPlacement against one fixed desktop and compares all four results,
 * while a separate test covers a window larger than its reference but smaller than the desktop.
 */
#include "ui/window_geometry.h"

#include <gtest/gtest.h>

namespace {

constexpr ScreenRect kDesktop{0, 0, 1024, 768};

// ScreenRect holds edges, so the size is added to the corner: Sized(50, 50, 1200, 900) ends at
// 1250, 950.
ScreenRect Sized(int left, int top, int width, int height) {
  return {left, top, left + width, top + height};
}

}  // namespace

TEST(CenteredPlacement, CentresAndKeepsOnTheDesktop) {
  struct Case {
    const char* what;
    ScreenRect reference;
    ScreenRect window;
    // Worked out by hand: over the reference 800..1200 a width of 300 gives x = 850, which would
    // end at 1150, so x becomes 1024 - 300 = 724.
    WindowPlacement expected;
  } cases[] = {
      {"400x300 on the desktop", kDesktop, Sized(0, 0, 400, 300), {312, 234, 400, 300}},
      {"larger than the desktop", kDesktop, Sized(50, 50, 1200, 900), {0, 0, 1024, 768}},
      {"pulled back from the right edge",
       {800, 100, 1200, 400},
       Sized(0, 0, 300, 200),
       {724, 150, 300, 200}},
      {"odd difference truncates", {10, 0, 111, 50}, Sized(0, 0, 50, 50), {35, 0, 50, 50}},
      {"reference left of the screen",
       {-500, -400, -100, -100},
       Sized(0, 0, 100, 100),
       {0, 0, 100, 100}},
  };
  for (const Case& c : cases) {
    const WindowPlacement placed = CenteredPlacement(c.reference, c.window, kDesktop);
    EXPECT_EQ(placed.x, c.expected.x) << c.what;
    EXPECT_EQ(placed.y, c.expected.y) << c.what;
    EXPECT_EQ(placed.width, c.expected.width) << c.what;
    EXPECT_EQ(placed.height, c.expected.height) << c.what;
  }
}

TEST(CenteredPlacement, NegativeDifferencesTruncateTowardZero) {
  // (100 - 151) / 2 is -25 (toward zero), not -26.
  const WindowPlacement placed =
      CenteredPlacement({300, 300, 400, 400}, Sized(0, 0, 151, 151), kDesktop);
  EXPECT_EQ(placed.x, 275);
  EXPECT_EQ(placed.y, 275);
}
