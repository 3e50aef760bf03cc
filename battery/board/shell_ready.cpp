// The shell-ready watcher: waits until the user shell has created and signalled the named
// event "Shell_Ready", then sets Gauge.ShellReady once and ends.
#include "battery/board/shell_ready.h"

#include <atomic>

#include "battery/frame/driver.h"
#include "battery/gauge/gauge.h"
#include "ce/kernel.h"

namespace {
constexpr LPCWSTR kShellReadyEvent = u"Shell_Ready";
constexpr DWORD kRetryMs = 500;
}  // namespace

DWORD ShellReadyWatcher(LPVOID) {
    HANDLE shell_ready = nullptr;
    do {
        shell_ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, kShellReadyEvent);
        // The pause follows every attempt, the successful one too; a shut-down ends it.
        if (WaitForSingleObject(ServicesStopEvent, kRetryMs) == WAIT_OBJECT_0) {
            if (shell_ready) CloseHandle(shell_ready);
            return 0;
        }
    } while (!shell_ready);

    const HANDLE waits[] = {shell_ready, ServicesStopEvent};
    const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    CloseHandle(shell_ready);
    if (wait == WAIT_OBJECT_0) Gauge.ShellReady.store(1);
    return 0;
}
