// Local memory, the thread's last error, process permissions and the library-call switch.
//
// LocalAlloc keeps a record of the blocks it handed out, so that LocalFree of a pointer it
// never gave (or gave and took back already) fails with ERROR_INVALID_HANDLE as on the
// target instead of corrupting the host heap. The record also holds each block's size and
// the code address that asked for it, so that the device manager can tell, when it
// unloads a driver library, which of that library's blocks are still held.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ce/kernel.h"
#include "kernel/faults_internal.h"
#include "kernel/kernel_internal_util.h"

namespace {

constexpr UINT kKnownLocalFlags = LMEM_FIXED | LMEM_ZEROINIT;
// The permissions a thread starts with: access to its own process only.
constexpr DWORD kOwnProcessPermissions = 0x00000001;

thread_local DWORD t_last_error = ERROR_SUCCESS;
thread_local DWORD t_proc_permissions = kOwnProcessPermissions;
std::atomic<int> g_disable_thread_library_calls{0};

struct BlockRecord {
    size_t bytes;
    const void* caller;  // the return address of the LocalAlloc call
    uint64_t order;      // the allocations' count when it was made
};

struct LocalHeap {
    std::mutex mutex;
    std::unordered_map<void*, BlockRecord> blocks;
    uint64_t allocations = 0;
};

// The first address of the loaded object that holds `address`, or null.
const void* ObjectBase(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

LocalHeap& Heap() {
    // Never destroyed: blocks may be freed by threads still running at exit.
    static LocalHeap* heap = new LocalHeap;
    return *heap;
}

}  // namespace

namespace ce::kernel {

int DisableThreadLibraryCallsCount() {
    return g_disable_thread_library_calls.load();
}

size_t LocalBlocksInUse() {
    LocalHeap& heap = Heap();
    std::lock_guard lock(heap.mutex);
    return heap.blocks.size();
}

std::vector<HeldLocalBlock> LocalBlocksAllocatedIn(const void* address_in_library) {
    std::vector<HeldLocalBlock> held;
    const void* library = ObjectBase(address_in_library);
    if (library == nullptr) return held;
    // In the order they were allocated, not the order of their addresses, so that a report
    // is the same on every run.
    std::vector<std::pair<uint64_t, HeldLocalBlock>> ordered;
    {
        LocalHeap& heap = Heap();
        std::lock_guard lock(heap.mutex);
        ordered.reserve(heap.blocks.size());
        for (const auto& [block, record] : heap.blocks)
            ordered.push_back({record.order, {block, record.bytes, record.caller}});
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HeldLocalBlock> all;
    all.reserve(ordered.size());
    for (const auto& [order, block] : ordered) all.push_back(block);
    // The loader is asked without the heap's lock: it may allocate.
    for (const HeldLocalBlock& block : all)
        if (ObjectBase(block.allocated_at) == library) held.push_back(block);
    return held;
}

DWORD CurrentProcPermissions() {
    return t_proc_permissions;
}

}  // namespace ce::kernel

CE_EXPORT HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if (ce::faults::ShouldFailAllocation()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & ~kKnownLocalFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A request for zero bytes still gets a block of its own, as on the target.
    const size_t size = bytes == 0 ? 1 : bytes;
    void* block = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    LocalHeap& heap = Heap();
    std::lock_guard lock(heap.mutex);
    heap.blocks.emplace(block, BlockRecord{bytes, __builtin_return_address(0), ++heap.allocations});
    return block;
}

CE_EXPORT HLOCAL LocalFree(HLOCAL block) {
    if (block == nullptr) return nullptr;
    {
        LocalHeap& heap = Heap();
        std::lock_guard lock(heap.mutex);
        if (heap.blocks.erase(block) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return block;
        }
    }
    std::free(block);
    return nullptr;
}

CE_EXPORT void SetLastError(DWORD error) {
    t_last_error = error;
}

CE_EXPORT DWORD GetLastError() {
    return t_last_error;
}

CE_EXPORT DWORD SetProcPermissions(DWORD permissions) {
    const DWORD previous = t_proc_permissions;
    t_proc_permissions = permissions;
    return previous;
}

CE_EXPORT BOOL DisableThreadLibraryCalls(HMODULE) {
    g_disable_thread_library_calls.fetch_add(1);
    return TRUE;
}
