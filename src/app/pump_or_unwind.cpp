// The run's bounded pump, which turns a quit message into the unwind to the cancel point.
#include "app/pump_or_unwind.h"

#include "core/cancel_point.h"
#include "ui/main_window.h"

void PumpOrUnwind() {
  bool sawQuit;
  const int result = PumpBounded(&sawQuit);
  if (!sawQuit) return;
  UnwindToCancelPoint(result == 0 ? -1 : result);
}
