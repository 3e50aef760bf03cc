// IOControl: the platform's six battery control codes, answered from the status snapshot
// and the time accounting; every other code goes to the gauge's private handler. Every
// access to a caller's buffer is a guarded copy, so a bad address becomes an error code.
#include "battery/frame/frame_state.h"
#include "battery/frame/time_accounting.h"
#include "battery/gauge/gauge.h"
#include "ce/battery.h"
#include "ce/caller.h"
#include "ce/kernel.h"

namespace {

// The fixed-size requests compare buffer sizes for equality, so a larger buffer is refused too.
// Only GetPowerStatusEx2 accepts an output buffer above its minimum.
constexpr DWORD kRefreshFlagBytes = sizeof(DWORD);
constexpr DWORD kPowerStatusExBytes = sizeof(SYSTEM_POWER_STATUS_EX);
constexpr DWORD kLifetimeInfoBytes = sizeof(BATTERY_LIFETIME_INFO);
constexpr DWORD kTimeChangeBytes = sizeof(LONGLONG);
// Three main-battery levels in the low half, no backup-battery levels in the high half.
constexpr DWORD kBatteryLevels = 3;
constexpr DWORD kNoChangeNotification = 0;

// The error a failed snapshot read leaves; a read that copied nothing is never a success.
DWORD SnapshotReadError() {
    // Relies on the caller having cleared the last error before the read; otherwise an older,
    // unrelated error would be reported.
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

// Demands the complete structure: a shorter read counts as a failure and is reported with a count
// of 0. The count is written on failure as well, and a bad `returned` address outweighs the read's
// own error.
DWORD GetPowerStatusEx(PBYTE in, DWORD in_size, PBYTE out, DWORD out_size, PDWORD returned) {
    if (!in || in_size != kRefreshFlagBytes || !out || out_size != kPowerStatusExBytes || !returned)
        return ERROR_INVALID_PARAMETER;
    DWORD refresh = 0;
    if (!ce::CopyFromCaller(&refresh, in, sizeof refresh)) return ERROR_INVALID_PARAMETER;
    SetLastError(ERROR_SUCCESS);
    const DWORD n = ReadStatusSnapshot(out, kPowerStatusExBytes, refresh);
    const DWORD error = n == kPowerStatusExBytes ? ERROR_SUCCESS : SnapshotReadError();
    const DWORD count = error == ERROR_SUCCESS ? n : 0;
    if (!ce::CopyToCaller(returned, &count, sizeof count)) return ERROR_INVALID_PARAMETER;
    return error;
}

// Passes the caller's whole buffer size on and takes any non-zero count as success, so the caller
// must look at `returned` to learn how much was filled in.
DWORD GetPowerStatusEx2(PBYTE in, DWORD in_size, PBYTE out, DWORD out_size, PDWORD returned) {
    if (!in || in_size != kRefreshFlagBytes || !out || out_size < kPowerStatusBytes || !returned)
        return ERROR_INVALID_PARAMETER;
    DWORD refresh = 0;
    if (!ce::CopyFromCaller(&refresh, in, sizeof refresh)) return ERROR_INVALID_PARAMETER;
    SetLastError(ERROR_SUCCESS);
    const DWORD n = ReadStatusSnapshot(out, out_size, refresh);
    const DWORD error = n != 0 ? ERROR_SUCCESS : SnapshotReadError();
    if (!ce::CopyToCaller(returned, &n, sizeof n)) return ERROR_INVALID_PARAMETER;
    return error;
}

// `returned` is optional here, unlike in the other queries.
DWORD GetLifetime(PBYTE out, DWORD out_size, PDWORD returned) {
    if (!out || out_size != kLifetimeInfoBytes) return ERROR_INVALID_PARAMETER;
    BATTERY_LIFETIME_INFO info{};
    SetLastError(ERROR_SUCCESS);
    // The three values are taken under one hold of the lock so that they belong together. The copy
    // to the caller waits until the lock is released, so a bad address cannot fault while it is
    // held.
    EnterCriticalSection(&GaugeLock);
    GetLifetimeInfo(&info.stLastChange, &info.cmsCurrentUsage, &info.cmsPreviousUsage);
    LeaveCriticalSection(&GaugeLock);
    // Saved at once, because the copies below may change the last error.
    const DWORD error = GetLastError();
    if (!ce::CopyToCaller(out, &info, sizeof info)) return ERROR_INVALID_PARAMETER;
    if (returned) {
        const DWORD count = kLifetimeInfoBytes;
        if (!ce::CopyToCaller(returned, &count, sizeof count)) return ERROR_INVALID_PARAMETER;
    }
    return error;
}

// Serves both fixed answers, 3 for the levels and 0 for change notification. The answer is written
// before the count, so a bad `returned` address fails the call with `out` already filled.
DWORD GetConstant(DWORD value, PBYTE out, DWORD out_size, PDWORD returned) {
    if (!out || out_size != sizeof(DWORD) || !returned) return ERROR_INVALID_PARAMETER;
    EnterCriticalSection(&GaugeLock);
    const DWORD answer = value;
    LeaveCriticalSection(&GaugeLock);
    if (!ce::CopyToCaller(out, &answer, sizeof answer)) return ERROR_INVALID_PARAMETER;
    const DWORD count = sizeof answer;
    if (!ce::CopyToCaller(returned, &count, sizeof count)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// The direction flag arrives in the output buffer, which is read and never written.
DWORD PostTimeChange(PBYTE in, DWORD in_size, PBYTE out, DWORD out_size) {
    if (!in || in_size != kTimeChangeBytes || !out || out_size != sizeof(DWORD))
        return ERROR_INVALID_PARAMETER;
    LONGLONG change_100ns = 0;
    DWORD forward = 0;
    // Both inputs are fetched before the lock is taken and anything is adjusted, so a bad address
    // leaves the time accounting untouched.
    if (!ce::CopyFromCaller(&change_100ns, in, sizeof change_100ns) ||
        !ce::CopyFromCaller(&forward, out, sizeof forward))
        return ERROR_INVALID_PARAMETER;
    // AdjustLastChangeTime's outcome is taken from the last error, which must therefore start out
    // clear.
    SetLastError(ERROR_SUCCESS);
    EnterCriticalSection(&GaugeLock);
    AdjustLastChangeTime(forward, change_100ns);
    LeaveCriticalSection(&GaugeLock);
    return GetLastError();
}

}  // namespace

// The helpers return an error code instead of setting it; it becomes the last error and the BOOL
// result in one place at the end. `open_context` matters only to the private handler.
CE_EXPORT BOOL IOControl(DWORD_PTR open_context, DWORD code, PBYTE in, DWORD in_size, PBYTE out,
                         DWORD out_size, PDWORD returned) {
    DWORD error = ERROR_INVALID_PARAMETER;
    switch (code) {
        case IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX:
            error = GetPowerStatusEx(in, in_size, out, out_size, returned);
            break;
        case IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2:
            error = GetPowerStatusEx2(in, in_size, out, out_size, returned);
            break;
        case IOCTL_BATTERY_GETLIFETIMEINFO:
            error = GetLifetime(out, out_size, returned);
            break;
        case IOCTL_BATTERY_GETLEVELS:
            error = GetConstant(kBatteryLevels, out, out_size, returned);
            break;
        case IOCTL_BATTERY_SUPPORTSCHANGENOTIFICATION:
            error = GetConstant(kNoChangeNotification, out, out_size, returned);
            break;
        case IOCTL_BATTERY_POSTTIMECHANGE:
            error = PostTimeChange(in, in_size, out, out_size);
            break;
        default:
            // The pointer is loaded once, so the test and the call use the same value even if
            // another thread changes PrivateHandler in between.
            if (PrivateHandlerFn handler = PrivateHandler.load())
                error = handler(open_context, code, in, in_size, out, out_size, returned);
            else
                error = ERROR_NOT_SUPPORTED;
            break;
    }
    // Set on success too, which clears whatever the helpers' own calls left behind.
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}
