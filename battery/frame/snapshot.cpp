// The status snapshot and the status poll thread. Readers of the battery control codes
// copy a snapshot of the gauge's power-status record that is published under its own lock,
// so that a read without refresh never waits for a gauge cycle, which holds GaugeLock
// through the PIC read and the log write. The poll thread refreshes the snapshot at a fixed
// interval and tells the power manager whenever any byte of it changed.
#include <atomic>
#include <cstring>

#include "battery/frame/driver.h"
#include "battery/frame/frame_state.h"
#include "battery/frame/time_accounting.h"
#include "battery/gauge/gauge.h"
#include "ce/battery.h"
#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/power.h"

static_assert(sizeof(PowerStatusRecord) == kPowerStatusBytes);

namespace {

constexpr BYTE kNoChemistry = 0;   // the record before the first gauge cycle
constexpr BYTE kNoReadingYet = 0;  // BatteryFlag before the first gauge cycle
// A read copies the snapshot through a buffer on its own stack up to this size; a larger
// PddBufferSize takes one from the heap.
constexpr DWORD kLocalSnapshotBytes = 256;

// The chemistry of the last pack that a refresh saw with valid readings. The gauge does not
// report a pack change itself; a different known chemistry can only mean that another pack
// was put in. A cycle without valid readings (chemistry unknown) says nothing either way.
BYTE LastKnownChemistry = kNoChemistry;

bool BatteryChangedSinceLastRefresh(BYTE chemistry) {
    if (chemistry == kNoChemistry || chemistry == BATTERY_CHEMISTRY_UNKNOWN) return false;
    const bool changed = LastKnownChemistry != kNoChemistry && chemistry != LastKnownChemistry;
    LastKnownChemistry = chemistry;
    return changed;
}

}  // namespace

void ResetSnapshotTracking() {
    LastKnownChemistry = kNoChemistry;
}

DWORD ReadStatusSnapshot(void* destination, DWORD length, BOOL refresh) {
    if (!PublishedSnapshot || !StagingSnapshot || !destination) return 0;

    if (refresh) {
        EnterCriticalSection(&GaugeLock);
        std::memcpy(StagingSnapshot, &PowerStatus, kPowerStatusBytes);
        // Before the gauge's first cycle the record holds no reading (no battery flag yet):
        // its AC line byte says nothing about external power, so the stopwatch waits for a
        // record that does; the change time is stamped at the first refresh all the same.
        const bool has_reading = PowerStatus.BatteryFlag != kNoReadingYet;
        const bool changed =
            has_reading && BatteryChangedSinceLastRefresh(PowerStatus.BatteryChemistry);
        OnSnapshotRefresh(StagingSnapshot[0], has_reading, changed);
        EnterCriticalSection(&SnapshotLock);
        std::memcpy(PublishedSnapshot, StagingSnapshot, SnapshotSize);
        LeaveCriticalSection(&SnapshotLock);
        LeaveCriticalSection(&GaugeLock);
    }

    // The lock is held for a copy into this thread's own buffer only; the guarded copy to
    // the caller, which may fault and costs more, comes after it, so readers never wait
    // for one another's copies.
    const DWORD n = length < SnapshotSize ? length : SnapshotSize;
    BYTE small[kLocalSnapshotBytes];
    BYTE* local = n <= sizeof small ? small : static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, n));
    bool copied;
    if (local) {
        EnterCriticalSection(&SnapshotLock);
        std::memcpy(local, PublishedSnapshot, n);
        LeaveCriticalSection(&SnapshotLock);
        copied = ce::CopyToCaller(destination, local, n);
        if (local != small) LocalFree(local);
    } else {
        // No memory for a copy buffer: the read still succeeds, copying straight to the
        // caller with the lock held.
        EnterCriticalSection(&SnapshotLock);
        copied = ce::CopyToCaller(destination, PublishedSnapshot, n);
        LeaveCriticalSection(&SnapshotLock);
    }
    if (!copied) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    return n;
}

DWORD StatusPollThread(LPVOID argument) {
    auto* params = static_cast<StatusPollParamsRecord*>(argument);
    CeSetThreadPriority(GetCurrentThread(), params->StatusPollPriority);
    PowerPolicyNotify(PPN_POWERCHANGE, 0);

    for (;;) {
        const DWORD wait = WaitForSingleObject(StatusEvent.load(), params->StatusPollInterval);
        if (wait == WAIT_OBJECT_0) {
            // A resume (PowerUp armed the event) or an exit request.
            EnterCriticalSection(&GaugeLock);
            RunPowerOnStep();
            LeaveCriticalSection(&GaugeLock);
            ResumedDowns.store(DownsAtPowerUp.load());
            SuspendPending.store(0);
            Gauge.Suspend.store(1);
        } else if (wait == WAIT_TIMEOUT) {
            BYTE current[kPowerStatusBytes];
            if (ReadStatusSnapshot(current, kPowerStatusBytes, TRUE) == kPowerStatusBytes &&
                std::memcmp(current, params->LastSnapshot, kPowerStatusBytes) != 0) {
                std::memcpy(params->LastSnapshot, current, kPowerStatusBytes);
                PowerPolicyNotify(PPN_POWERCHANGE, 0);
            }
        } else {
            break;
        }
        if (StatusThreadExit.load() != 0) break;
    }
    return 0;
}
