// Battery time accounting: the stopwatch behind the lifetime record of the battery
// control codes. All tick arithmetic is unsigned modulo 2^32, the change time modulo 2^64.
#include "battery/frame/time_accounting.h"

TimeAccountingState TimeAccounting{};

void ResetTimeAccounting() {
    TimeAccounting = TimeAccountingState{};
}

void RunStopwatch(BOOL start, BOOL reset) {
    TimeAccountingState& t = TimeAccounting;
    if (reset) {
        const DWORD remembered = t.PreviousUsageMs;
        t.PreviousUsageMs = t.UsageMs;
        if (t.StopwatchRunning) t.PreviousUsageMs += GetTickCount() - t.StopwatchStartTick;
        t.UsageMs = 0;
        // A roll-over with nothing counted keeps the figure of the period before.
        if (t.PreviousUsageMs == 0) t.PreviousUsageMs = remembered;
    }
    if (start) {
        if (!t.StopwatchRunning || reset) {
            t.StopwatchStartTick = GetTickCount();
            t.StopwatchRunning = 1;
        }
    } else if (t.StopwatchRunning) {
        t.UsageMs += GetTickCount() - t.StopwatchStartTick;
        t.StopwatchRunning = 0;
    }
}

namespace {

ULONGLONG LocalTimeNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    FILETIME file_time{};
    if (!SystemTimeToFileTime(&now, &file_time)) return 0;
    return (static_cast<ULONGLONG>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
}

}  // namespace

void OnSnapshotRefresh(BYTE ac_line_status, bool battery_changed) {
    TimeAccountingState& t = TimeAccounting;
    if (ac_line_status != 0) {
        if (t.SnapshotAcOnline == 0) {
            t.SnapshotAcOnline = 1;
            RunStopwatch(FALSE, FALSE);
        }
    } else if (t.SnapshotAcOnline == 1) {
        t.SnapshotAcOnline = 0;
        if (!t.StopwatchRunning) {
            t.StopwatchStartTick = GetTickCount();
            t.StopwatchRunning = 1;
        }
    }
    if (battery_changed || t.LastChangeTime == 0) {
        t.LastChangeTime = LocalTimeNow();
        RunStopwatch(t.SnapshotAcOnline == 0 ? TRUE : FALSE, TRUE);
    }
}

void RunPowerOnStep() {
    RunStopwatch(FALSE, FALSE);
    RunStopwatch(TRUE, FALSE);
}

void GetLifetimeInfo(SYSTEMTIME* time, DWORD* usage_ms, DWORD* previous_usage_ms) {
    const TimeAccountingState& t = TimeAccounting;
    if (time) {
        FILETIME stored{static_cast<DWORD>(t.LastChangeTime),
                        static_cast<DWORD>(t.LastChangeTime >> 32)};
        FileTimeToSystemTime(&stored, time);
    }
    if (usage_ms) {
        DWORD usage = t.UsageMs;
        if (t.StopwatchRunning) usage += GetTickCount() - t.StopwatchStartTick;
        *usage_ms = usage;
    }
    if (previous_usage_ms) *previous_usage_ms = t.PreviousUsageMs;
}

void AdjustLastChangeTime(BOOL forward, LONGLONG change_100ns) {
    const ULONGLONG change = static_cast<ULONGLONG>(change_100ns);
    if (forward)
        TimeAccounting.LastChangeTime += change;
    else
        TimeAccounting.LastChangeTime -= change;
}
