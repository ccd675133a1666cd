// The process-wide run state record.
#include "core/updater_state.h"

UpdaterState gState;

void ResetUpdaterState() { gState = UpdaterState{}; }
