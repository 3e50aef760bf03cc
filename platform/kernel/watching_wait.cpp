// A model's wait that also wakes when time has moved on and every thread has settled.
#include "ce/kobject.h"
#include "kernel/kernel_internal.h"

namespace ce::kernel {

Wake BlockOnWatching(std::unique_lock<std::mutex>& lock, WaitQueue& queue, Nanos deadline,
                     const char* what) {
    Waiter w(Self());
    return BlockWaiter(lock, w, {{&queue, 0}}, deadline, what, nullptr, true);
}

}  // namespace ce::kernel
