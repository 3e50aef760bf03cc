// Inside the platform: what ReadFile, WriteFile, SetFilePointer, GetFileSize,
// SetEndOfFile and FlushFileBuffers reach behind a handle. Files and opened devices both derive from it,
// so that one set of calls serves both and dispatches on the object behind the handle.
//
//   auto io = ce::kernel::Lookup<ce::files::IoObject>(handle);
//   if (!io) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
//   return io->Read(buffer, count, &read);
#pragma once

#include <string>

#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/types.h"

namespace ce::files {

class IoObject : public ce::kernel::Object {
  public:
    // Each call answers like the system call it serves: a result, and on failure a last
    // error that the object sets.
    virtual BOOL Read(void* buffer, DWORD count, DWORD* read) = 0;
    virtual BOOL Write(const void* buffer, DWORD count, DWORD* written) = 0;
    // `distance` is the full signed distance; the new position comes back in *position.
    virtual BOOL Seek(int64_t distance, DWORD method, uint64_t* position) = 0;
    virtual BOOL Size(uint64_t* size) = 0;
    virtual BOOL Flush() { return TRUE; }
    // Ends the file at the current position (SetEndOfFile).
    virtual BOOL Truncate() {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
};

}  // namespace ce::files
