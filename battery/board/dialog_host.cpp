// The setup dialog's host thread. It takes the gauge's requests on DialogRequestEvent;
// showing the dialog is not built yet, so a request is only consumed.
#include <atomic>

#include "battery/board/board_threads.h"
#include "battery/frame/driver.h"
#include "battery/gauge/gauge.h"
#include "ce/kernel.h"

DWORD DialogHostThread(LPVOID) {
    const HANDLE waits[] = {Gauge.DialogRequestEvent, ServicesStopEvent};
    for (;;) {
        const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (wait != WAIT_OBJECT_0) break;
    }
    return 0;
}
