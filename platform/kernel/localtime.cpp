// Local time on the platform clock: a base (the local time at clock zero) plus the time
// the clock has counted. SetLocalTime moves the base, so time keeps running from the new
// value; virtual time starts every scope on the same date, so tests see fixed dates.
#include <atomic>
#include <chrono>
#include <ctime>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "kernel/kernel_internal.h"
#include "kernel/timeconv.h"

namespace ce::kernel {
namespace {

// 100 ns ticks since 1601 at platform-clock zero.
std::atomic<int64_t> g_local_base{0};
std::atomic<bool> g_local_base_set{false};

// The local time that virtual time starts at: Monday 5 January 2026, 09:00.
constexpr SYSTEMTIME kVirtualEpoch{2026, 1, 1, 5, 9, 0, 0, 0};

int64_t TicksSinceClockZero() {
    return ce::clock::Now().count() / 100;
}

int64_t HostLocalTicksNow() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(local.tm_year + 1900);
    st.wMonth = static_cast<WORD>(local.tm_mon + 1);
    st.wDay = static_cast<WORD>(local.tm_mday);
    st.wHour = static_cast<WORD>(local.tm_hour);
    st.wMinute = static_cast<WORD>(local.tm_min);
    st.wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    st.wMilliseconds =
        static_cast<WORD>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    uint64_t ticks = 0;
    SystemTimeToTicks(st, &ticks);
    return static_cast<int64_t>(ticks);
}

int64_t LocalTicksNow() {
    if (!g_local_base_set.load()) ResetLocalTimeBase(ce::clock::IsVirtual());
    return g_local_base.load() + TicksSinceClockZero();
}

}  // namespace

void ResetLocalTimeBase(bool virtual_mode) {
    if (virtual_mode) {
        uint64_t ticks = 0;
        SystemTimeToTicks(kVirtualEpoch, &ticks);
        g_local_base.store(static_cast<int64_t>(ticks));
    } else {
        g_local_base.store(HostLocalTicksNow() - TicksSinceClockZero());
    }
    g_local_base_set.store(true);
}

}  // namespace ce::kernel

CE_EXPORT void GetLocalTime(LPSYSTEMTIME time) {
    if (!time) return;
    ce::kernel::TicksToSystemTime(static_cast<uint64_t>(ce::kernel::LocalTicksNow()), time);
}

// The device keeps no time zone: system time and local time are the same.
CE_EXPORT void GetSystemTime(LPSYSTEMTIME time) {
    GetLocalTime(time);
}

CE_EXPORT BOOL SetLocalTime(const SYSTEMTIME* time) {
    uint64_t ticks = 0;
    if (!time || !ce::kernel::SystemTimeToTicks(*time, &ticks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ce::kernel::g_local_base.store(static_cast<int64_t>(ticks) - ce::kernel::TicksSinceClockZero());
    ce::kernel::g_local_base_set.store(true);
    return TRUE;
}
