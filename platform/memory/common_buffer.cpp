// HalAllocateCommonBuffer and HalFreeCommonBuffer: physically contiguous memory for DMA.
//
// Each buffer is a RAM region of its own, placed page-aligned in the common-buffer range
// of the physical address space (first fit), so that a DMA model can reach its bytes by
// physical address (ce::mmio::HostAddress) and MmMapIoSpace can map it like any RAM.
#include <atomic>
#include <map>
#include <mutex>

#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/mmio.h"
#include "memory/regions.h"

namespace {

constexpr uint64_t kPageBytes = 4096;

struct Pool {
    ce::kernel::HostMutex lock;
    std::map<uint64_t, uint64_t> used;  // physical start -> bytes, page-rounded
};

Pool& ThePool() {
    static auto* pool = new Pool;
    return *pool;
}

std::atomic<unsigned> g_fail_countdown{0};

bool ShouldFail() {
    unsigned n = g_fail_countdown.load();
    while (n != 0) {
        if (g_fail_countdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

// The lowest free physical range of `bytes` in the pool, or 0; the pool's lock is held.
uint64_t FirstFit(Pool& pool, uint64_t bytes) {
    uint64_t start = ce::mmio::kCommonBufferBase;
    for (const auto& [used_start, used_bytes] : pool.used) {
        if (used_start - start >= bytes) break;
        start = used_start + used_bytes;
    }
    const uint64_t end = ce::mmio::kCommonBufferBase + ce::mmio::kCommonBufferBytes;
    return start + bytes <= end ? start : 0;
}

}  // namespace

namespace ce::mmio {

void FailCommonBufferAllocation(unsigned nth) {
    g_fail_countdown = nth;
}

}  // namespace ce::mmio

CE_EXPORT PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT adapter, ULONG length,
                                        PPHYSICAL_ADDRESS physical, BOOLEAN cache_enabled) {
    (void)cache_enabled;  // host memory is coherent with the DMA model either way
    DMA_ADAPTER_OBJECT record{};
    if (!adapter || !ce::CopyFromCaller(&record, adapter, sizeof record) ||
        record.ObjectSize != sizeof(DMA_ADAPTER_OBJECT) || length == 0 || !physical ||
        !ce::IsWritable(physical, sizeof *physical)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (ShouldFail()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Pool& pool = ThePool();
    std::lock_guard guard(pool.lock);
    const uint64_t bytes = (uint64_t{length} + kPageBytes - 1) / kPageBytes * kPageBytes;
    const uint64_t start = FirstFit(pool, bytes);
    uint8_t* host = start ? ce::mmio::AddRam(start, length, "common buffer") : nullptr;
    if (!host) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pool.used[start] = bytes;
    PHYSICAL_ADDRESS answer{};
    answer.QuadPart = static_cast<LONGLONG>(start);
    ce::CopyToCaller(physical, &answer, sizeof answer);
    return host;
}

CE_EXPORT void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT adapter, ULONG length,
                                   PHYSICAL_ADDRESS physical, PVOID virtual_address,
                                   BOOLEAN cache_enabled) {
    (void)adapter;
    (void)length;
    (void)cache_enabled;
    const auto start = static_cast<uint64_t>(physical.QuadPart);
    Pool& pool = ThePool();
    std::lock_guard guard(pool.lock);
    auto it = pool.used.find(start);
    // Only a buffer this allocator handed out, named by both of its addresses, is freed.
    if (it == pool.used.end() || ce::mmio::HostAddress(start, 1) != virtual_address) return;
    ce::mmio::internal::RemoveRegionAt(start);
    pool.used.erase(it);
}
