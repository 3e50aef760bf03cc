// The kernel's fault switches: counters that a test arms and the kernel's call sites count
// down, safe to arm and to count from any thread.
#include "ce/faults.h"

#include <atomic>

#include "ce/kernel.h"
#include "kernel/faults_internal.h"

namespace ce::faults {
namespace {

std::atomic<unsigned> g_allocation{0};
std::atomic<unsigned> g_thread_creation{0};
std::atomic<unsigned> g_event_creation{0};
std::atomic<DWORD> g_wait_thread{0};
std::atomic<unsigned> g_waits{0};

// Counts one attempt: true for exactly the attempt that brings the counter from 1 to 0,
// even when several threads count at once.
bool CountDown(std::atomic<unsigned>& remaining) {
    unsigned current = remaining.load(std::memory_order_relaxed);
    while (current != 0) {
        if (remaining.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel))
            return current == 1;
    }
    return false;
}

}  // namespace

void FailAllocation(unsigned nth) {
    g_allocation.store(nth);
}
void FailThreadCreation(unsigned nth) {
    g_thread_creation.store(nth);
}
void FailEventCreation(unsigned nth) {
    g_event_creation.store(nth);
}

void FailWaitsOfThread(DWORD thread_id, unsigned count) {
    g_waits.store(count);
    g_wait_thread.store(count ? thread_id : 0);
}

void ClearKernelFaults() {
    g_wait_thread.store(0);
    g_waits.store(0);
    g_allocation.store(0);
    g_thread_creation.store(0);
    g_event_creation.store(0);
}

bool ShouldFailThreadCreation() {
    return CountDown(g_thread_creation);
}
bool ShouldFailEventCreation() {
    return CountDown(g_event_creation);
}
bool ShouldFailAllocation() {
    return CountDown(g_allocation);
}
bool ShouldFailWait() {
    const DWORD target = g_wait_thread.load(std::memory_order_relaxed);
    if (target == 0 || GetCurrentThreadId() != target) return false;
    unsigned current = g_waits.load(std::memory_order_relaxed);
    while (current != 0)
        if (g_waits.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel))
            return true;
    return false;
}

}  // namespace ce::faults
