// The driver frame's process-wide state: the status snapshot, its lock and poll thread,
// and the private control-code handler. One instance per loaded library.
#pragma once

#include <atomic>

#include "ce/kernel.h"
#include "ce/shared_word.h"
#include "ce/types.h"

// Size of the gauge's power-status record, and so the smallest snapshot.
constexpr DWORD kPowerStatusBytes = 56;
constexpr DWORD kDefaultStatusPollIntervalMs = 500;
constexpr int kDefaultStatusPollPriority = 249;

// What the status poll thread is handed by address.
struct StatusPollParamsRecord {
    DWORD StatusPollInterval;              // ms between refreshes
    int StatusPollPriority;                // 0 (most urgent) to 255
    BYTE LastSnapshot[kPowerStatusBytes];  // the record last announced to the power manager
};

// The gauge's private control-code handler, with IOControl's argument list.
using PrivateHandlerFn = DWORD (*)(DWORD_PTR open_context, DWORD code, PBYTE in, DWORD in_size,
                                   PBYTE out, DWORD out_size, PDWORD returned);

// Auto-reset event that wakes the status poll thread; non-null while the driver is up.
extern std::atomic<HANDLE> StatusEvent;
// PowerDowns as PowerUp found it: the suspends begun up to the last resume. The status
// poll thread may see that resume only after another suspend has begun (it waits for
// GaugeLock, which a gauge cycle holds while the microcontroller answers), so it takes
// this count and not PowerDowns as it is by then.
extern ce::SharedWord<LONG> DownsAtPowerUp;
extern HANDLE StatusThread;
extern ce::SharedWord<LONG> StatusThreadExit;
extern StatusPollParamsRecord StatusPollParams;

extern DWORD SnapshotSize;
extern BYTE* PublishedSnapshot;
extern BYTE* StagingSnapshot;
extern CRITICAL_SECTION SnapshotLock;

extern std::atomic<PrivateHandlerFn> PrivateHandler;

// Copies up to `length` bytes of the published snapshot to `destination` (a caller's
// buffer is written through a guarded copy, after SnapshotLock is left; under it only when
// a snapshot larger than 256 bytes finds no memory for a copy buffer). With `refresh` the
// snapshot is first rebuilt from the gauge's record under GaugeLock. Returns the bytes
// copied; 0 with last error ERROR_GEN_FAILURE when the destination cannot be written, 0
// without an error when the buffers do not exist or the destination is null.
DWORD ReadStatusSnapshot(void* destination, DWORD length, BOOL refresh);
// Forgets what earlier refreshes saw (the chemistry of the last pack), for a new Init.
void ResetSnapshotTracking();

// Refreshes the snapshot every StatusPollInterval ms and notifies the power manager when
// any byte changed; runs the power-on step when StatusEvent is signalled.
DWORD StatusPollThread(LPVOID params);
