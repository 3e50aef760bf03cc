// The kernel's fault switches: counters that a test arms and the kernel's call sites count
// down, safe to arm and to count from any thread.
#include "ce/faults.h"

#include <atomic>

#include "kernel/faults_internal.h"

namespace ce::faults {
namespace {

std::atomic<unsigned> g_allocation{0};
std::atomic<unsigned> g_thread_creation{0};
std::atomic<unsigned> g_event_creation{0};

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

void ClearKernelFaults() {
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

}  // namespace ce::faults
