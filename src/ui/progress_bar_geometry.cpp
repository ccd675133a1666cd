// The progress bar's clamp, fill and drawing plan.
#include "ui/progress_bar_geometry.h"

int ClampProgress(int percent) {
  if (percent < 0) return 0;
  if (percent > 100) return 100;
  return percent;
}

// Multiplies before dividing so that the precision is lost only once: 171 at 33 percent gives 5643
// / 100 = 56.
int ProgressFill(int right, int percent) { return right * percent / 100; }

BarPlan PlanProgressBar(BarMode mode, const BarRect& area, int percent) {
  BarPlan plan;
  const int fill = ProgressFill(area.right, percent);
  const BarRect red{area.left + 1, area.top + 1, fill, area.bottom};
  if (mode == BarMode::Full) {
    plan.parts[plan.count++] = {BarPen::Black, BarBrush::White, area};
    if (percent != 0) plan.parts[plan.count++] = {BarPen::Null, BarBrush::Red, red};
    return plan;
  }
  if (percent != 0) plan.parts[plan.count++] = {BarPen::Null, BarBrush::Red, red};
  if (percent != 100) {
    // A start of 0 would put white on the frame's left column. With right = 1 and 50 percent, 50 /
    // 100 truncates to 0, so the white starts at 1.
    const BarRect white{fill == 0 ? 1 : fill, area.top + 1, area.right, area.bottom};
    plan.parts[plan.count++] = {BarPen::Null, BarBrush::White, white};
  }
  return plan;
}
