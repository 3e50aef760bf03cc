// What the rest of CellWatch may use from the driver frame.
//
//   SuspendPending.store(1);                 // the power-fail thread, before a suspend
//   while (SuspendPending.load() == 1) ...   // cleared by the status poll thread on resume
#pragma once

#include <atomic>

#include "ce/types.h"

// 1 from just before a power-fail suspend request until the status poll thread sees the
// system running again after the resume.
extern std::atomic<LONG> SuspendPending;

// Manual-reset event that is set when CellWatch shuts down: every thread CellWatch
// started waits on it next to its own work and ends once it is set. Null while down.
extern HANDLE ServicesStopEvent;
