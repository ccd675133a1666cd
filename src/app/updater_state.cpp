// The process-wide run state record.
#include "app/updater_state.h"

UpdaterState gState;

void ResetUpdaterState() { gState = UpdaterState{}; }
