// Inside the kernel utilities: what the rest of the platform and the platform's own tests
// may ask of local memory, the library-call switch and the guarded copies.
//
//   EXPECT_EQ(ce::kernel::LocalBlocksInUse(), blocks_before);   // nothing leaked
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ce/types.h"

namespace ce::kernel {

// How many times DisableThreadLibraryCalls was called in this process.
int DisableThreadLibraryCallsCount();

// Blocks from LocalAlloc not yet given back with LocalFree.
size_t LocalBlocksInUse();

// A block from LocalAlloc not yet given back, with the code address that asked for it.
struct HeldLocalBlock {
    void* address;
    size_t bytes;
    const void* allocated_at;
};
// The blocks still held whose LocalAlloc was called from the loaded library (or program)
// that holds `address_in_library`; empty when that address is in no loaded object.
std::vector<HeldLocalBlock> LocalBlocksAllocatedIn(const void* address_in_library);

// The calling thread's value last set with SetProcPermissions.
DWORD CurrentProcPermissions();

// How the guarded copies (ce/caller.h) reach a caller's memory: a plain copy whose faults
// return to a recovery point, or a copy by the host kernel through process_vm_readv and
// process_vm_writev, or through a pipe where those are refused.
enum class CopyMethod { kFaultRecovery, kProcessVm, kPipe };
// The method chosen at start: the first of the three that this host allows.
CopyMethod ChosenCopyMethod();
// Makes the guarded copies use `method`; false, changing nothing, when this host cannot
// (the pipe always can).
bool UseCopyMethod(CopyMethod method);
// Back to the method chosen at start.
void UseChosenCopyMethod();
// The guarded copies (each CopyFromCaller and CopyToCaller, and each chunk of a probe) the
// calling thread has made so far: a measure of how much caller memory a call walked.
uint64_t GuardedCopiesOnThisThread();

}  // namespace ce::kernel
