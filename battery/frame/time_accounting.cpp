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

void OnSnapshotRefresh(BYTE ac_line_status, bool ac_line_known, bool battery_changed) {
    TimeAccountingState& t = TimeAccounting;
    if (ac_line_known && t.AcLineKnown == 0) {
        // The first AC byte that means something: on battery the stopwatch starts, on
        // external power it stays stopped.
        t.AcLineKnown = 1;
        t.SnapshotAcOnline = ac_line_status != 0 ? 1 : 0;
        if (t.SnapshotAcOnline == 0 && !t.StopwatchRunning) {
            t.StopwatchStartTick = GetTickCount();
            t.StopwatchRunning = 1;
        }
    } else if (ac_line_known) {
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
    }
    if (battery_changed || t.LastChangeTime == 0) {
        t.LastChangeTime = LocalTimeNow();
        // Until the AC byte means something the stopwatch does not run.
        RunStopwatch(t.AcLineKnown != 0 && t.SnapshotAcOnline == 0 ? TRUE : FALSE, TRUE);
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
    const ULONGLONG stamp = TimeAccounting.LastChangeTime;
    if (stamp == 0) return;
    // The stamp lies in 1..2^63-1 (a FILETIME a SYSTEMTIME can show); so must the result.
    constexpr ULONGLONG kLatest = 0x7FFFFFFFFFFFFFFFull;
    const bool later = (forward != 0) == (change_100ns >= 0);
    const ULONGLONG distance = change_100ns >= 0 ? static_cast<ULONGLONG>(change_100ns)
                                                 : 0 - static_cast<ULONGLONG>(change_100ns);
    if (later ? distance > kLatest - stamp : distance >= stamp) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    TimeAccounting.LastChangeTime = later ? stamp + distance : stamp - distance;
}
