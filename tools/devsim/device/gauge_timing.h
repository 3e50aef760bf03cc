// When the battery gauge's cycles come, for the commands that follow them: its period as
// "BAT1:" tells it, and the tick counts that lie a set time into a cycle.
//
//   const DWORD poll_ms = devsim::GaugePollIntervalMs(bat);
//   const DWORD now = GetTickCount();
//   Sleep(devsim::TickAfterCycleStart(now, poll_ms, 1000) - now);   // the reading is in
#pragma once

#include "ce/types.h"

namespace devsim {

// The gauge's cycle period in ms, asked of "BAT1:" through `bat` (private code
// GAUGE_GET_STATUS); 5000 when the gauge does not tell it.
DWORD GaugePollIntervalMs(HANDLE bat);
// The first tick count after `now_tick` that lies `after_ms` past a multiple of the gauge's
// period `poll_ms` (a gauge cycle runs about 755 ms after each multiple).
DWORD TickAfterCycleStart(DWORD now_tick, DWORD poll_ms, DWORD after_ms);

}  // namespace devsim
