// Platform threads for kernel tests: run a lambda on a thread the kernel starts, so that
// it takes part in the virtual clock like any driver thread.
//
//   auto body = [&]() -> DWORD { return WaitForSingleObject(e, 1000); };
//   HANDLE t = Spawn(&body);
//   Join(t);
#pragma once

#include <gtest/gtest.h>

#include "ce/kernel.h"

template <class F>
HANDLE Spawn(F* body) {
    return CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<F*>(p))(); }, body, 0, nullptr);
}

// Waits for the thread to end and closes its handle.
inline void Join(HANDLE thread) {
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}
