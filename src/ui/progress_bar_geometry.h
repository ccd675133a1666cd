// The arithmetic of the status dialog's self-drawn progress bar: the clamp, the fill and the
// rectangles each drawing mode paints, with no drawing of its own.
#pragma once

// A rectangle in the progress area's client coordinates; right and bottom are exclusive.
struct BarRect {
  int left;
  int top;
  int right;
  int bottom;
  bool operator==(const BarRect&) const = default;
};

enum class BarMode {
  Full,         // a paint of the dialog: the framed white bar, then the red part
  Incremental,  // a redraw request: the red and white parts inside the frame, not the frame
};

enum class BarPen { Black, Null };
enum class BarBrush { White, Red };

// One Rectangle call: the pen and brush selected for it and its coordinates.
struct BarPart {
  BarPen pen;
  BarBrush brush;
  BarRect rect;
  bool operator==(const BarPart&) const = default;
};

// The Rectangle calls of one drawing, in order.
struct BarPlan {
  int count = 0;
  BarPart parts[2] = {};
};

// The progress value the bar shows: below 0 gives 0, above 100 gives 100.
int ClampProgress(int percent);

// Where the red part ends: right * percent / 100, truncated. percent is already clamped.
int ProgressFill(int right, int percent);

// The rectangles a drawing paints for the progress rectangle area and a clamped percent.
//   Full: the frame (black pen, white brush) over the whole area, then, unless percent is 0,
//   the red part (left + 1, top + 1, fill, bottom) with the null pen.
//   Incremental, all with the null pen: unless percent is 0 the red part as above; unless
//   percent is 100 the white part (fill, top + 1, right, bottom), a fill of 0 taken as 1.
// With the null pen GDI fills one pixel short of the right and bottom edges, so both parts
// stay inside the 1-pixel frame.
BarPlan PlanProgressBar(BarMode mode, const BarRect& area, int percent);
