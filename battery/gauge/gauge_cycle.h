// The gauge cycle and the gauge poll thread that drives it.
//
//   RunGaugeCycle();   // only from the gauge poll thread, with no lock held
#pragma once

#include "ce/types.h"

// Reads the PIC's answer and rebuilds the power-status record and the gauge state, then
// writes the log line; takes GaugeLock for the whole cycle.
void RunGaugeCycle();
// Thread body: command, 750 ms for the answer, cycle, sleep to the next multiple of the
// poll interval; ends when StopGaugePollThread asks it to.
DWORD GaugePollThread(LPVOID unused);
