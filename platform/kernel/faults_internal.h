// The kernel's side of its fault switches (ce/faults.h): each call site asks once per
// attempt, and the answer is true exactly at the attempt a test chose.
//
//   if (ce::faults::ShouldFailEventCreation()) { SetLastError(ERROR_NOT_ENOUGH_MEMORY); return
//   nullptr; }
#pragma once

namespace ce::faults {

// Each counts one attempt of its kind and returns true when it is the chosen one; the
// switch is then clear again.
bool ShouldFailThreadCreation();
bool ShouldFailEventCreation();
bool ShouldFailAllocation();
// For a wait of the calling thread.
bool ShouldFailWait();

}  // namespace ce::faults
