// The gauge's period and cycle times.
#include "device/gauge_timing.h"

#include "battery/gauge/gauge_control.h"
#include "ce/devices.h"

namespace devsim {

// Asks the driver for its polling period and falls back to 5000 ms when the handle is invalid, the
// call fails or the period is 0, so the modulo by that period cannot divide by zero.
DWORD GaugePollIntervalMs(HANDLE bat) {
    constexpr DWORD kDefaultPollIntervalMs = 5000;
    GaugeStatusRecord record{};
    const bool told = bat != INVALID_HANDLE_VALUE &&
                      DeviceIoControl(bat, GAUGE_GET_STATUS, nullptr, 0, &record, sizeof record,
                                      nullptr, nullptr);
    return told && record.PollInterval != 0 ? record.PollInterval : kDefaultPollIntervalMs;
}

DWORD TickAfterCycleStart(DWORD now_tick, DWORD poll_ms, DWORD after_ms) {
    // With now 12300, period 5000 and offset 1000, the first candidate 11000 has passed, so the
    // loop moves it to 16000. The signed difference still orders the two when the tick count
    // wraps.
    DWORD next = now_tick - now_tick % poll_ms + after_ms;
    while (static_cast<LONG>(next - now_tick) <= 0) next += poll_ms;
    return next;
}

}  // namespace devsim
