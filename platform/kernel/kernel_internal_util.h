// Inside the kernel utilities: what the rest of the platform and the platform's own tests
// may ask of local memory, the library-call switch and the guarded copies.
//
//   EXPECT_EQ(ce::kernel::LocalBlocksInUse(), blocks_before);   // nothing leaked
#pragma once

#include <cstddef>

#include "ce/types.h"

namespace ce::kernel {

// How many times DisableThreadLibraryCalls was called in this process.
int DisableThreadLibraryCallsCount();

// Blocks from LocalAlloc not yet given back with LocalFree.
size_t LocalBlocksInUse();

// The calling thread's value last set with SetProcPermissions.
DWORD CurrentProcPermissions();

// Makes the guarded copies (ce/caller.h) go through a pipe as on a host that refuses
// process_vm_readv; false goes back to choosing by what the host allows.
void ForcePipeCopies(bool force);

}  // namespace ce::kernel
