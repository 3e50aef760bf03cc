// Battery time accounting: when the battery was last changed and how long the device ran
// on battery since then and in the period before, kept with a millisecond stopwatch that
// runs while the device is on battery. Every call is made under GaugeLock.
//
//   OnSnapshotRefresh(record[0], has_reading, changed);   // from a refreshing snapshot read
//   RunPowerOnStep();                           // after a resume
//   GetLifetimeInfo(&time, &usage_ms, &previous_ms);
#pragma once

#include "ce/kernel.h"
#include "ce/types.h"

struct TimeAccountingState {
    LONG SnapshotAcOnline;     // 1 while the last refresh saw external power
    LONG AcLineKnown;          // 1 once a refresh has seen a record with a gauge reading
    LONG StopwatchRunning;     // 1 while the stopwatch runs
    DWORD StopwatchStartTick;  // GetTickCount() when it last started
    DWORD UsageMs;             // finished stretches since the last change
    DWORD PreviousUsageMs;     // usage of the period before the last change
    ULONGLONG LastChangeTime;  // FILETIME value, local time; 0 means never stamped
};
extern TimeAccountingState TimeAccounting;

// Clears every figure, as at load.
void ResetTimeAccounting();
// Starts, stops or rolls over the stopwatch (see time_accounting.cpp).
void RunStopwatch(BOOL start, BOOL reset);
// Called by a refreshing snapshot read with the AC line status byte, whether that byte
// comes from a gauge cycle (before the first cycle the record holds no reading and its AC
// byte means nothing), and whether the battery was changed since the previous refresh.
// The first refresh stamps the change time whatever the record holds; the stopwatch
// follows the AC byte only once it means something.
void OnSnapshotRefresh(BYTE ac_line_status, bool ac_line_known, bool battery_changed);
// After a resume: closes the running stretch and starts a new one; a stopped stopwatch
// stays stopped.
void RunPowerOnStep();
// Each output may be null. A failed conversion of the stored time leaves its error as the
// last error.
void GetLifetimeInfo(SYSTEMTIME* time, DWORD* usage_ms, DWORD* previous_usage_ms);
// Moves the stored change time by `change_100ns` (forward when `forward` is non-zero). A
// move that would leave the time outside what a SYSTEMTIME can show (before 1601, or
// past the largest FILETIME) is refused with ERROR_INVALID_PARAMETER as the last error and
// changes nothing; a time not stamped yet has nothing to move.
void AdjustLastChangeTime(BOOL forward, LONGLONG change_100ns);
