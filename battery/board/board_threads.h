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
// Services the power-fail interrupt; for now it only waits for the stop request.
DWORD PowerFailThread(LPVOID unused);
// Hosts the battery setup dialog on Gauge.DialogRequestEvent; for now it only takes the
// requests and waits for the stop request.
DWORD DialogHostThread(LPVOID unused);
