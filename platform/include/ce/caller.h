// Guarded access to a caller's memory. On the device a driver wraps such accesses in a
// structured-exception block; here an unreadable or unwritable address is reported as
// failure, without a signal and without a crash. A good address costs a plain copy where
// the host lets the platform recover from the fault, else about one system call.
//
//   DWORD refresh = 0;
//   if (!ce::CopyFromCaller(&refresh, input, sizeof refresh)) return ERROR_INVALID_PARAMETER;
#pragma once

#include <cstddef>

namespace ce {

// False when any byte of the source range cannot be read; nothing is guaranteed about the
// destination then. A zero size always succeeds.
bool CopyFromCaller(void* dest, const void* caller_src, size_t size);
// False when any byte of the destination range cannot be written.
bool CopyToCaller(void* caller_dest, const void* src, size_t size);
// True when every byte of the range can be read.
bool IsReadable(const void* address, size_t size);
// True when every byte of the range can be written (the probe writes the bytes back as
// they were).
bool IsWritable(void* address, size_t size);

}  // namespace ce
