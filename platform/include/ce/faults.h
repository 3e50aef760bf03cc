// Fault switches of the kernel, for tests of failure paths.
//
//   ce::faults::FailAllocation(2);   // the second LocalAlloc from now returns null
#pragma once

#include "ce/types.h"

namespace ce::faults {

// Makes the n-th LocalAlloc from now fail (1 = the next one); 0 clears the switch.
void FailAllocation(unsigned nth);
// Makes the n-th CreateThread from now fail; 0 clears.
void FailThreadCreation(unsigned nth);
// Makes the n-th CreateEventW from now fail; 0 clears.
void FailEventCreation(unsigned nth);
// Makes the next `count` waits (WaitForSingleObject, WaitForMultipleObjects) of the thread
// with this id fail with WAIT_FAILED and ERROR_INVALID_HANDLE, as if their handles had
// been closed; 0 clears.
void FailWaitsOfThread(DWORD thread_id, unsigned count);
// Clears every kernel fault switch.
void ClearKernelFaults();

}  // namespace ce::faults
