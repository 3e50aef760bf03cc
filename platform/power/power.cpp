// The power manager: counts the notifications drivers send, runs a suspend when the
// suspend key is reported, and signals the power-on events that drivers arm.
//
// A suspend is every device's PowerDown (reverse load order), a platform wait for the
// time the device is asleep (cut short by Wake), every device's PowerUp (load order), then
// the armed power-on events are signalled, each once. The suspend that PPN_SUSPENDKEYPRESSED requests runs on
// a platform thread of its own, so the driver that asked goes on at once. A key press while
// the suspend it requested has not yet resumed is part of that suspend: drivers keep
// running while the device sleeps here, and a driver that asks again and again (a critical
// battery) must not line up one full sleep after another.
#include "ce/power.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/trace.h"

namespace ce::power {
namespace {

constexpr ce::clock::Nanos kDefaultAsleep = std::chrono::milliseconds(1000);

std::atomic<int> g_power_changes{0};
std::atomic<int> g_suspend_keys{0};
std::atomic<int> g_suspends{0};
std::atomic<int64_t> g_asleep_ns{kDefaultAsleep.count()};
std::atomic<bool> g_suspend_on_request{true};
std::atomic<bool> g_asleep{false};
std::atomic<int64_t> g_woke_ns{0};
// From a key press's request until its suspend has resumed.
std::atomic<bool> g_key_suspend_pending{false};

// An armed power-on event: the platform's own handle to the caller's event object, so that
// the caller may close its handle (or the number may be reused) before the resume.
struct Armed {
    const ce::kernel::Object* object;
    HANDLE handle;
};
ce::kernel::HostMutex g_armed_mutex;
std::vector<Armed> g_armed;

ce::kernel::HostMutex g_listener_mutex;
std::function<void(Transition)> g_listener;

void Tell(Transition transition) {
    const bool suspending = transition == Transition::kSuspending;
    ce::trace::Mark("power", suspending ? "suspending: every driver powered down"
                                        : "resumed: every driver powered up");
    ce::trace::Signal("suspended", suspending ? 1 : 0);
    std::function<void(Transition)> listener;
    {
        std::lock_guard<ce::kernel::HostMutex> lock(g_listener_mutex);
        listener = g_listener;
    }
    if (listener) listener(transition);
}

// One suspend at a time. A critical section is a platform wait, so a second requester
// blocks visibly to the virtual clock.
CRITICAL_SECTION* SuspendLock() {
    static CRITICAL_SECTION section;
    static std::once_flag once;
    std::call_once(once, [] { InitializeCriticalSection(&section); });
    return &section;
}

// Signalled by Wake; auto-reset, and reset before each sleep so that a Wake between two
// suspends does not cut the next one short.
HANDLE WakeEvent() {
    static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

DWORD SuspendThread(LPVOID) {
    ce::clock::SetThreadName("power manager suspend");
    Suspend();
    return 0;
}

// Hands back the armed events, signalled (a resume) or not (a reset).
void SignalArmedEvents(bool signal = true) {
    std::vector<Armed> armed;
    {
        std::lock_guard<ce::kernel::HostMutex> lock(g_armed_mutex);
        armed.swap(g_armed);
    }
    for (const Armed& entry : armed) {
        if (signal) SetEvent(entry.handle);
        CloseHandle(entry.handle);
    }
}

}  // namespace

int PowerChangeCount() {
    return g_power_changes.load();
}
int SuspendKeyCount() {
    return g_suspend_keys.load();
}
int SuspendCount() {
    return g_suspends.load();
}

void Reset() {
    g_power_changes = 0;
    g_suspend_keys = 0;
    g_suspends = 0;
    // The next device starts with the power manager's defaults and nothing armed: a sleep
    // time set for one device, or an event a driver armed before it was unloaded, does
    // not reach the next one.
    g_asleep_ns = kDefaultAsleep.count();
    g_suspend_on_request = true;
    SignalArmedEvents(false);
}

void SetSuspendDuration(ce::clock::Nanos asleep) {
    g_asleep_ns = asleep.count();
}
void SetSuspendOnRequest(bool enabled) {
    g_suspend_on_request = enabled;
}

bool Wake() {
    HANDLE wake = WakeEvent();
    if (!g_asleep.load() || !wake) return false;
    return SetEvent(wake) != FALSE;
}

bool Asleep() {
    return g_asleep.load();
}

ce::clock::Nanos LastWakeTime() {
    return ce::clock::Nanos(g_woke_ns.load());
}

void SetTransitionListener(std::function<void(Transition)> listener) {
    std::lock_guard<ce::kernel::HostMutex> lock(g_listener_mutex);
    g_listener = std::move(listener);
}

void Suspend() {
    SuspendFor(ce::clock::Nanos(g_asleep_ns.load()));
}

void SuspendFor(ce::clock::Nanos asleep) {
    CRITICAL_SECTION* lock = SuspendLock();
    EnterCriticalSection(lock);
    ce::devices::PowerDownAll();
    Tell(Transition::kSuspending);
    // Whole milliseconds, rounded up, so that any asleep time lets the clock move.
    const int64_t asleep_ns = asleep.count();
    const int64_t asleep_ms = asleep_ns <= 0 ? 0 : (asleep_ns + 999'999) / 1'000'000;
    HANDLE wake = WakeEvent();
    if (wake) ResetEvent(wake);
    g_asleep = true;
    const DWORD sleep_ms = static_cast<DWORD>(std::min<int64_t>(asleep_ms, INFINITE - 1));
    if (wake)
        WaitForSingleObject(wake, sleep_ms);
    else
        Sleep(sleep_ms);
    g_asleep = false;
    g_woke_ns = ce::clock::Now().count();
    // A suspend key pressed from here on asks for a suspend of its own: this one is
    // over once the drivers come back.
    g_key_suspend_pending = false;
    ce::devices::PowerUpAll();
    SignalArmedEvents();
    ++g_suspends;
    Tell(Transition::kResumed);
    LeaveCriticalSection(lock);
}

}  // namespace ce::power

BOOL PowerPolicyNotify(DWORD message, DWORD data) {
    (void)data;
    switch (message) {
        case PPN_POWERCHANGE:
            ++ce::power::g_power_changes;
            break;
        case PPN_SUSPENDKEYPRESSED: {
            ++ce::power::g_suspend_keys;
            if (!ce::power::g_suspend_on_request) break;
            if (ce::power::g_key_suspend_pending.exchange(true)) break;  // that suspend is this one
            HANDLE thread = CreateThread(nullptr, 0, ce::power::SuspendThread, nullptr, 0, nullptr);
            if (thread == nullptr) {
                ce::power::g_key_suspend_pending = false;
                return FALSE;  // CreateThread left its last error
            }
            CloseHandle(thread);
            break;
        }
        default:
            break;
    }
    return TRUE;
}

BOOL CeSetPowerOnEvent(HANDLE event) {
    std::shared_ptr<ce::kernel::Object> object = ce::kernel::LookupHandle(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<ce::kernel::HostMutex> lock(ce::power::g_armed_mutex);
    for (const auto& armed : ce::power::g_armed)
        if (armed.object == object.get()) return TRUE;  // armed already for this resume
    HANDLE own = ce::kernel::InsertHandle(object);
    if (own == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    ce::power::g_armed.push_back({object.get(), own});
    return TRUE;
}
