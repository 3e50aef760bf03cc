// Interrupts as a driver sees them: a system interrupt bound to an event, which the
// kernel signals when the interrupt arrives; InterruptDone re-arms it. An interrupt that
// arrives while not re-armed is held and delivered at InterruptDone.
//
//   InterruptInitialize(34, power_fail_event, nullptr, 0);
//   WaitForSingleObject(power_fail_event, INFINITE);
//   ...
//   InterruptDone(34);
#pragma once

#include "ce/types.h"

CE_EXPORT BOOL InterruptInitialize(DWORD sys_intr, HANDLE event, LPVOID data, DWORD size);
CE_EXPORT void InterruptDone(DWORD sys_intr);
CE_EXPORT void InterruptDisable(DWORD sys_intr);

namespace ce::interrupts {

// The board raises a system interrupt: an armed interrupt signals its event at once and
// is then not armed until InterruptDone; one raised while not armed is held (several
// raises are held as one) and signalled at InterruptDone. A raise of an interrupt that no
// driver has bound is dropped.
void Raise(DWORD sys_intr);
// How many times InterruptDone was called for the interrupt since it was bound.
int DoneCount(DWORD sys_intr);
// How many times the interrupt's event was signalled since it was bound.
int DeliveredCount(DWORD sys_intr);
bool IsBound(DWORD sys_intr);
// Raised and waiting for InterruptDone.
bool IsHeld(DWORD sys_intr);
// Unbinds every interrupt.
void Reset();

}  // namespace ce::interrupts
