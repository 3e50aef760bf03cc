// The shell-ready watcher: sets Gauge.ShellReady once the user shell has signalled the
// named event "Shell_Ready", so that the gauge never asks the user to calibrate before
// there is a shell to show the question.
//
//   HANDLE watcher = StartShellReadyWatcher();   // priority 255
//   ...
//   StopBoardThreads();                          // ends it if the shell never came
#pragma once

#include "ce/types.h"

// Thread routine: polls for "Shell_Ready" every 500 ms, waits for it, sets ShellReady.
DWORD ShellReadyWatcher(LPVOID unused);
