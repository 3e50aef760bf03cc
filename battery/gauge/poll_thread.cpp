// The gauge poll thread: it sends the PIC its command, gives it 750 ms to answer, runs a
// gauge cycle and sleeps until the next multiple of PollInterval on the tick counter.
// Every wait is also a wait on the thread's stop event, so shut-down never waits for a
// whole interval.
#include <atomic>

#include "battery/gauge/cycle_math.h"
#include "battery/gauge/gauge.h"
#include "battery/gauge/gauge_cycle.h"
#include "battery/gauge/pic_link.h"
#include "ce/kernel.h"

namespace {

constexpr DWORD kCommandPauseMs = 5;
constexpr DWORD kAnswerWaitMs = 750;

HANDLE PollThread = nullptr;
HANDLE PollStopEvent = nullptr;

// False once the thread has been asked to stop.
bool WaitOrStop(DWORD ms) {
    return WaitForSingleObject(PollStopEvent, ms) == WAIT_TIMEOUT;
}

}  // namespace

DWORD GaugePollThread(LPVOID) {
    for (;;) {
        EnterCriticalSection(&GaugeLock);
        // Composed under the lock: Vehicle and the percent change under it elsewhere.
        const BYTE command = ComposePicCommand(
            Gauge.Vehicle.load(),
            std::atomic_ref<BYTE>(PowerStatus.BatteryLifePercent).load(std::memory_order_relaxed),
            Gauge.ResetAckPending != 0);
        Gauge.ResetAckPending = 0;
        SendPicCommand(command);
        Sleep(kCommandPauseMs);
        LeaveCriticalSection(&GaugeLock);

        if (!WaitOrStop(kAnswerWaitMs)) break;
        RunGaugeCycle();
        if (!WaitOrStop(MsToNextMultiple(GetTickCount(), Gauge.PollInterval.load()))) break;
    }
    return 0;
}

HANDLE CreateGaugePollThread() {
    if (PollThread) return nullptr;
    PollStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!PollStopEvent) return nullptr;
    PollThread = CreateThread(nullptr, 0, GaugePollThread, nullptr, 0, nullptr);
    if (!PollThread) {
        CloseHandle(PollStopEvent);
        PollStopEvent = nullptr;
    }
    return PollThread;
}

void StopGaugePollThread() {
    if (!PollThread) return;
    EventModify(PollStopEvent, EVENT_SET);
    WaitForSingleObject(PollThread, INFINITE);
    CloseHandle(PollThread);
    CloseHandle(PollStopEvent);
    PollThread = nullptr;
    PollStopEvent = nullptr;
}
