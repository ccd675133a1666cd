// The cancel point: a non-local exit that skips every pending step of the run.
#pragma once

// Thrown to unwind to the cancel point that RunUpdater establishes. It is caught only there;
// the run then releases the mutex if held and ends with -1, showing nothing.
struct CancelPointUnwind {
  int value;  // the quit code, -1 for a quit code of 0, or 1 after a cancelled patch
};

[[noreturn]] void UnwindToCancelPoint(int value);
