// The power-fail service thread. It exists from start-up with its handle, so that the
// start-up order and the priority setting are already the real ones; servicing the
// power-fail interrupt is not built yet, so it only waits for the stop request.
#include "battery/board/board_threads.h"
#include "battery/frame/driver.h"
#include "ce/kernel.h"

DWORD PowerFailThread(LPVOID) {
    WaitForSingleObject(ServicesStopEvent, INFINITE);
    return 0;
}
