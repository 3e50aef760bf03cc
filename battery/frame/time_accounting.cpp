// Battery time accounting: the stopwatch behind the lifetime record of the battery
// control codes. All tick arithmetic is unsigned modulo 2^32, the change time modulo 2^64.
#include "battery/frame/time_accounting.h"

TimeAccountingState TimeAccounting{};

void ResetTimeAccounting() {
    TimeAccounting = TimeAccountingState{};
}

// A reset ends the usage period: what was counted, the running stretch included, becomes
// the previous period's figure and the new period starts at zero. Start runs the stopwatch
// (from now when it was stopped or a reset began a new period); no start stops it and adds
// the running stretch to the current period.
void RunStopwatch(BOOL start, BOOL reset) {
    TimeAccountingState& t = TimeAccounting;
    const DWORD now = GetTickCount();
    if (reset) {
        const DWORD remembered = t.PreviousUsageMs;
        t.PreviousUsageMs = t.UsageMs;
        if (t.StopwatchRunning) t.PreviousUsageMs += now - t.StopwatchStartTick;
        t.UsageMs = 0;
        // A roll-over with nothing counted keeps the figure of the period before.
        if (t.PreviousUsageMs == 0) t.PreviousUsageMs = remembered;
        // The running stretch now belongs to the period that ended; a stretch of the new
        // period begins here, so that stopping below counts none of it twice.
        if (t.StopwatchRunning) t.StopwatchStartTick = now;
    }
    if (start) {
        if (!t.StopwatchRunning || reset) {
            t.StopwatchStartTick = now;
            t.StopwatchRunning = 1;
        }
    } else if (t.StopwatchRunning) {
        t.UsageMs += now - t.StopwatchStartTick;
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

// The stopwatch counts time on battery only: a stretch that ran before the suspend is closed
// and a new one starts, while a stopwatch stopped by external power stays stopped (the next
// refresh starts it should the power have gone during the suspend).
void RunPowerOnStep() {
    const bool was_running = TimeAccounting.StopwatchRunning != 0;
    RunStopwatch(FALSE, FALSE);
    if (was_running) RunStopwatch(TRUE, FALSE);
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
