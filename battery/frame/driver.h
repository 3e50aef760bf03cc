// What the rest of CellWatch may use from the driver frame.
//
//   SuspendPending.store(1);                 // the power-fail thread, before a suspend
//   const LONG downs = PowerDowns.load();    // the suspends begun so far
//   while (SuspendPending.load() == 1 || ResumedDowns.load() - downs <= 0) ...
#pragma once

#include "ce/shared_word.h"
#include "ce/types.h"

// 1 from just before a power-fail suspend request until the status poll thread sees the
// system running again after the resume.
extern ce::SharedWord<LONG> SuspendPending;
// The suspends begun since the driver started (one for each PowerDown), and how many of
// them had begun when the status poll thread last saw the system running again after a
// resume: a resume ends a suspend requested at a moment only when ResumedDowns has passed
// the count of that moment.
extern ce::SharedWord<LONG> PowerDowns;
extern ce::SharedWord<LONG> ResumedDowns;

// Manual-reset event that is set when CellWatch shuts down: every thread CellWatch
// started waits on it next to its own work and ends once it is set. Null while down.
extern HANDLE ServicesStopEvent;
