// The non-local exit to the cancel point.
#include "core/cancel_point.h"

void UnwindToCancelPoint(int value) { throw CancelPointUnwind{value}; }
