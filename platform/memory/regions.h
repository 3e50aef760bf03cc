// The simulated physical address space behind MmMapIoSpace and the register calls: the
// regions the board registered, and the windows drivers mapped onto them.
//
//   internal::Hit hit = internal::FindWindow(address, 4);
//   if (hit.found && hit.inside) { std::lock_guard lock(hit.region->mutex); ... }
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ce/kobject.h"
#include "ce/mmio.h"

namespace ce::mmio::internal {

// One registered range: a register block (model set) or RAM (ram set).
struct Region {
    Region(uint64_t physical_address, uint32_t size_bytes, std::string region_name)
        : physical(physical_address), size(size_bytes), name(std::move(region_name)) {}
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    bool Contains(uint64_t address, uint64_t bytes) const {
        return address >= physical && bytes <= size && address - physical <= size - bytes;
    }

    const uint64_t physical;
    const uint32_t size;
    const std::string name;
    std::shared_ptr<RegisterModel> model;
    uint8_t* ram = nullptr;  // host memory of a RAM region
    size_t ram_bytes = 0;    // length of its host mapping
    std::atomic<bool> fail_mapping{false};
    std::atomic<bool> removed{false};

    // Serialises the model's calls and the trace, so the trace has the model's order.
    ce::kernel::HostMutex mutex;
    std::deque<Access> trace;
    bool tracing = true;
};

// The region behind a host address that a register call was given.
struct Hit {
    bool found = false;   // the address lies in a window (or its reserved pages)
    bool inside = false;  // the whole access lies inside the mapped range
    std::shared_ptr<Region> region;
    uint64_t physical = 0;
};
Hit FindWindow(const volatile void* address, size_t width_bytes);

// Takes the region that starts at `physical` out of the address space; null when none.
std::shared_ptr<Region> RemoveRegionAt(uint64_t physical);

// Reports a register access that the device would fault on, and ends the process.
[[noreturn]] void Fatal(const char* what, const volatile void* address, uint64_t physical);

}  // namespace ce::mmio::internal
