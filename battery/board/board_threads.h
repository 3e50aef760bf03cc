// Thread routines of the board services that StartServices starts. Each waits on its work
// and on ServicesStopEvent (battery/frame/driver.h) and ends once that is set.
//
//   HANDLE relay = CreateThread(nullptr, 0, ExpansionRelayThread, nullptr, 0, nullptr);
#pragma once

#include "battery/board/shell_ready.h"
#include "ce/types.h"

// Relays the expansion-slot interrupt (46) to a pulse of a named event, when enabled
// under "Tolvane\Expansion".
DWORD ExpansionRelayThread(LPVOID unused);
// Services the power-fail interrupt 34: debounces it, makes the board outputs safe,
// suspends the device and restores the outputs after the resume.
DWORD PowerFailThread(LPVOID unused);
