// The power manager as the drivers see it: notifications, and the power-on event that
// the platform signals once the system runs again after a suspend.
//
//   PowerPolicyNotify(PPN_POWERCHANGE, 0);
//   CeSetPowerOnEvent(status_event);
#pragma once

#include <cstdint>

#include "ce/clock.h"
#include "ce/types.h"

constexpr DWORD PPN_REEVALUATESTATE = 1;
constexpr DWORD PPN_POWERCHANGE = 2;
constexpr DWORD PPN_UNATTENDEDMODE = 3;
constexpr DWORD PPN_SUSPENDKEYPRESSED = 4;

CE_EXPORT BOOL PowerPolicyNotify(DWORD message, DWORD data);
// The event is signalled after the next resume (each call arms it for one resume).
CE_EXPORT BOOL CeSetPowerOnEvent(HANDLE event);

namespace ce::power {

// How many notifications of each kind arrived since the last Reset.
int PowerChangeCount();
int SuspendKeyCount();
int SuspendCount();  // suspends that ran
void Reset();

// What a suspend request does: every driver's PowerDown (reverse load order), `asleep`
// passes on the platform clock, every driver's PowerUp (load order), then the armed
// power-on events are signalled. Runs on a power-manager thread, so the caller goes on.
void SetSuspendDuration(ce::clock::Nanos asleep);
// Whether PPN_SUSPENDKEYPRESSED runs a suspend (default true).
void SetSuspendOnRequest(bool enabled);
// Runs a suspend now, on the calling thread.
void Suspend();

}  // namespace ce::power
