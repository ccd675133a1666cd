// The run's bounded pump: the UI's PumpMessages, with a quit message ending the run.
#pragma once

// Dispatches at most nine queued messages; unwinds to the cancel point when it meets a quit
// message, carrying its code (-1 for a code of 0).
void PumpOrUnwind();
