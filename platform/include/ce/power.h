// The power manager as the drivers see it: notifications, and the power-on event that
// the platform signals once the system runs again after a suspend.
//
//   PowerPolicyNotify(PPN_POWERCHANGE, 0);
//   CeSetPowerOnEvent(status_event);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ce/clock.h"
#include "ce/types.h"

constexpr DWORD PPN_REEVALUATESTATE = 1;
constexpr DWORD PPN_POWERCHANGE = 2;
constexpr DWORD PPN_UNATTENDEDMODE = 3;
constexpr DWORD PPN_SUSPENDKEYPRESSED = 4;

CE_EXPORT BOOL PowerPolicyNotify(DWORD message, DWORD data);

// ---- Device power states and the power control codes of a driver -----------------------

// D0 (full power) to D4 (off).
enum CEDEVICE_POWER_STATE : LONG {
    PwrDeviceUnspecified = -1,
    D0 = 0,
    D1 = 1,
    D2 = 2,
    D3 = 3,
    D4 = 4,
    PwrDeviceMaximum = 5,
};

constexpr DWORD IOCTL_POWER_CAPABILITIES = 0x00321000;
constexpr DWORD IOCTL_POWER_GET = 0x00321004;
constexpr DWORD IOCTL_POWER_SET = 0x00321008;
constexpr DWORD IOCTL_POWER_QUERY = 0x0032100C;

// What a device supports, answered to IOCTL_POWER_CAPABILITIES: 48 bytes.
struct POWER_CAPABILITIES {
    UCHAR DeviceDx;    // bit n: Dn supported
    UCHAR WakeFromDx;
    UCHAR InrushDx;
    DWORD Power[5];    // mW drawn in D0..D4
    DWORD Latency[5];  // ms to return to D0 from D0..D4
    DWORD Flags;
};
using PPOWER_CAPABILITIES = POWER_CAPABILITIES*;
static_assert(sizeof(POWER_CAPABILITIES) == 48);
static_assert(offsetof(POWER_CAPABILITIES, Power) == 4);
static_assert(offsetof(POWER_CAPABILITIES, Latency) == 24);
static_assert(offsetof(POWER_CAPABILITIES, Flags) == 44);
// The event is signalled after the next resume (each call arms it for one resume).
CE_EXPORT BOOL CeSetPowerOnEvent(HANDLE event);

namespace ce::power {

// How many notifications of each kind arrived since the last Reset.
int PowerChangeCount();
int SuspendKeyCount();
int SuspendCount();  // suspends that ran
// Zeroes the counts and puts the power manager as a new device finds it: the default
// sleep time (1 s), suspend on request, no power-on event armed.
void Reset();

// What a suspend request does: every driver's PowerDown (reverse load order), `asleep`
// passes on the platform clock, every driver's PowerUp (load order), then the armed
// power-on events are signalled. Runs on a power-manager thread, so the caller goes on.
// The suspend key pressed again before the suspend it asked for has resumed is part of
// that suspend, not one more.
void SetSuspendDuration(ce::clock::Nanos asleep);
// Whether PPN_SUSPENDKEYPRESSED runs a suspend (default true).
void SetSuspendOnRequest(bool enabled);
// Runs a suspend now, on the calling thread.
void Suspend();
// Runs a suspend now, on the calling thread, asleep for `asleep` instead of the set
// duration (or until Wake).
void SuspendFor(ce::clock::Nanos asleep);
// The power button pressed while asleep: the suspend in progress ends its sleep now and
// the device resumes. False when the device is not asleep.
bool Wake();
// True from the drivers' PowerDown to their PowerUp of a suspend.
bool Asleep();
// The device time at which the last suspend's sleep ended and the drivers' PowerUp began.
ce::clock::Nanos LastWakeTime();

// Told of each suspend: kSuspending after the drivers' PowerDown, kResumed after the
// armed power-on events were signalled. Called on the suspending thread; it must return
// quickly. An empty function removes the listener.
enum class Transition { kSuspending, kResumed };
void SetTransitionListener(std::function<void(Transition)> listener);

}  // namespace ce::power
