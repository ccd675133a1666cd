/*
 * Checks the bar's arithmetic with plain numbers, needing neither a window nor a device context.
 * Tables of cases run the clamp, the fill and the drawing plan, and a failure names the case it
 * came from. A plan is first turned into a vector of its used parts, so one comparison covers the
 * number of rectangles, their order, their tools and their coordinates.
 */
#include "ui/progress_bar_geometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <vector>

// Readable failure messages for the plan's parts.
void PrintTo(const BarPart& part, std::ostream* out) {
  *out << (part.pen == BarPen::Black ? "black pen" : "null pen") << " + "
       << (part.brush == BarBrush::White ? "white" : "red") << " brush (" << part.rect.left << ", "
       << part.rect.top << ", " << part.rect.right << ", " << part.rect.bottom << ")";
}

namespace {

// Takes just the first count entries. The array has room for two parts, so a plan with one part
// would otherwise bring along a default-filled second one and never equal its one-element
// expectation.
std::vector<BarPart> Parts(const BarPlan& plan) {
  return std::vector<BarPart>(plan.parts, plan.parts + plan.count);
}

// The width of 257 makes truncation visible: 40 percent is 102.8, and the expected rectangles
// below use 102.
constexpr BarRect kArea{0, 0, 257, 15};

}  // namespace

TEST(ProgressBarGeometry, ClampKeepsZeroToHundred) {
  struct Case {
    int in, out;
  } cases[] = {{-5, 0},    {INT_MIN, 0}, {0, 0},     {1, 1},     {40, 40},
               {100, 100}, {101, 100},   {150, 100}, {199, 100}, {INT_MAX, 100}};
  for (const Case& c : cases) EXPECT_EQ(ClampProgress(c.in), c.out) << c.in;
}

TEST(ProgressBarGeometry, FillTruncates) {
  struct Case {
    // 99 percent of 3 is 2.97 and must give 2, not 3; 99 percent of 1 gives 0, a non-zero percent
    // without any fill.
    int right, percent, fill;
  } cases[] = {{257, 0, 0}, {257, 40, 102}, {257, 100, 257}, {171, 33, 56},
               {3, 99, 2},  {0, 50, 0},     {1, 99, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressFill(c.right, c.percent), c.fill) << c.right << " x " << c.percent;
  }
}

TEST(ProgressBarGeometry, PlansEachModeAndPercent) {
  const BarPart frame{BarPen::Black, BarBrush::White, kArea};
  struct Case {
    const char* what;
    BarMode mode;
    BarRect area;
    int percent;
    std::vector<BarPart> expected;
  } cases[] = {
      {"full at 0: the frame only", BarMode::Full, kArea, 0, {frame}},
      {"full at 40: frame, then red to the fill",
       BarMode::Full,
       kArea,
       40,
       {frame, {BarPen::Null, BarBrush::Red, {1, 1, 102, 15}}}},
      {"full at 100: red to the right edge",
       BarMode::Full,
       kArea,
       100,
       {frame, {BarPen::Null, BarBrush::Red, {1, 1, 257, 15}}}},
      {"incremental at 0: white from x = 1, no red",
       BarMode::Incremental,
       kArea,
       0,
       {{BarPen::Null, BarBrush::White, {1, 1, 257, 15}}}},
      {"incremental at 40: red then white from the fill",
       BarMode::Incremental,
       kArea,
       40,
       {{BarPen::Null, BarBrush::Red, {1, 1, 102, 15}},
        {BarPen::Null, BarBrush::White, {102, 1, 257, 15}}}},
      {"incremental at 100: red only",
       BarMode::Incremental,
       kArea,
       100,
       {{BarPen::Null, BarBrush::Red, {1, 1, 257, 15}}}},
      {"incremental with a fill of 0 but a non-zero percent: white starts at 1",
       BarMode::Incremental,
       {0, 0, 1, 15},
       50,
       {{BarPen::Null, BarBrush::Red, {1, 1, 0, 15}},
        {BarPen::Null, BarBrush::White, {1, 1, 1, 15}}}},
      {"before the first paint: the all-zero rectangle",
       BarMode::Incremental,
       {0, 0, 0, 0},
       40,
       {{BarPen::Null, BarBrush::Red, {1, 1, 0, 0}},
        {BarPen::Null, BarBrush::White, {1, 1, 0, 0}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parts(PlanProgressBar(c.mode, c.area, c.percent)), c.expected) << c.what;
  }
}
