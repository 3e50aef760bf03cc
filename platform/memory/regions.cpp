// The physical address space: regions registered by the board, and the windows that
// MmMapIoSpace hands out on them.
//
// A window on a register block is a reservation of inaccessible host pages (PROT_NONE),
// so that a driver that dereferences it directly faults at once; the register calls find
// the window by its host address and pass the access to the region's model. A window on
// RAM is a plain pointer into the region's host memory. Lookups take a shared lock on
// sorted tables; the model calls themselves run under the region's own lock. Each thread
// keeps the window and the RAM region it found last, with the tables' generation then:
// while no window or region has come or gone since, the next lookup in them takes no lock.
#include "memory/regions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ce/kernel.h"

namespace ce::mmio::internal {
namespace {

struct Window {
    uintptr_t reservation = 0;  // start of the reserved pages; 0 for a window on RAM
    size_t reservation_bytes = 0;
    uintptr_t host = 0;  // what MmMapIoSpace returned
    uint32_t size = 0;
    uint64_t physical = 0;
    std::shared_ptr<Region> region;
};

struct AddressSpace {
    std::shared_mutex lock;
    // Counts the changes of the tables below; changed with the lock held exclusively.
    std::atomic<uint64_t> generation{1};
    std::map<uint64_t, std::shared_ptr<Region>> regions;  // by physical start
    std::map<uintptr_t, Window> register_windows;         // by reservation start
    std::map<uintptr_t, std::shared_ptr<Region>> ram;     // by host start
    std::vector<Window> ram_windows;
    std::vector<MapEvent> log;
};

AddressSpace& Space() {
    // Never destroyed: windows may outlive static destruction in a process that exits.
    static auto* space = new AddressSpace;
    return *space;
}

// The tables changed (the lock is held exclusively): every thread's last lookup is stale.
void Changed(AddressSpace& s) {
    s.generation.fetch_add(1, std::memory_order_release);
}

// A thread's last register window and RAM region, valid while the generation stands.
struct LastWindow {
    uint64_t generation = 0;
    uintptr_t reservation = 0;
    size_t reservation_bytes = 0;
    uintptr_t host = 0;
    uint32_t size = 0;
    uint64_t physical = 0;
    std::weak_ptr<Region> region;
};
struct LastRam {
    uint64_t generation = 0;
    uint64_t physical = 0;
    uint32_t size = 0;
    uint8_t* ram = nullptr;
};
thread_local LastWindow t_last_window;
thread_local LastRam t_last_ram;

size_t PageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The region that holds [physical, physical + bytes), with the lock held.
std::shared_ptr<Region> RegionHolding(AddressSpace& s, uint64_t physical, uint64_t bytes) {
    auto it = s.regions.upper_bound(physical);
    if (it == s.regions.begin()) return nullptr;
    --it;
    return it->second->Contains(physical, bytes) ? it->second : nullptr;
}

bool Overlaps(AddressSpace& s, uint64_t physical, uint32_t size) {
    auto next = s.regions.lower_bound(physical);
    if (next != s.regions.end() && next->first - physical < size) return true;
    if (next == s.regions.begin()) return false;
    --next;
    return physical - next->first < next->second->size;
}

bool Insert(std::shared_ptr<Region> region) {
    AddressSpace& s = Space();
    std::unique_lock lock(s.lock);
    if (region->size == 0 || region->physical > UINT64_MAX - region->size ||
        Overlaps(s, region->physical, region->size))
        return false;
    if (region->ram) s.ram[reinterpret_cast<uintptr_t>(region->ram)] = region;
    s.regions[region->physical] = std::move(region);
    Changed(s);
    return true;
}

}  // namespace

Region::~Region() {
    if (ram) munmap(ram, ram_bytes);
}

void Fatal(const char* what, const volatile void* address, uint64_t physical) {
    std::fprintf(stderr, "register access fault: %s at host %p (physical 0x%08" PRIx64 ")\n", what,
                 const_cast<const void*>(address), physical);
    std::fflush(stderr);
    std::abort();
}

Hit FindWindow(const volatile void* address, size_t width_bytes) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    AddressSpace& s = Space();
    auto hit_in = [&](uintptr_t host, uint32_t size, uint64_t physical,
                      std::shared_ptr<Region> region) {
        Hit hit;
        hit.found = true;
        hit.region = std::move(region);
        hit.physical = physical + (a - host);
        hit.inside = a >= host && width_bytes <= size && a - host <= size - width_bytes;
        return hit;
    };
    LastWindow& last = t_last_window;
    if (last.generation == s.generation.load(std::memory_order_acquire) &&
        a - last.reservation < last.reservation_bytes) {
        if (auto region = last.region.lock())
            return hit_in(last.host, last.size, last.physical, std::move(region));
    }
    std::shared_lock lock(s.lock);
    Hit hit;
    auto w = s.register_windows.upper_bound(a);
    if (w != s.register_windows.begin()) {
        --w;
        const Window& win = w->second;
        if (a - win.reservation < win.reservation_bytes) {
            last = {s.generation.load(std::memory_order_relaxed), win.reservation,
                    win.reservation_bytes, win.host, win.size, win.physical, win.region};
            return hit_in(win.host, win.size, win.physical, win.region);
        }
    }
    auto r = s.ram.upper_bound(a);
    if (r != s.ram.begin()) {
        --r;
        const Region& region = *r->second;
        if (a - r->first < region.size) {
            hit.found = true;
            hit.region = r->second;
            hit.physical = region.physical + (a - r->first);
            hit.inside = width_bytes <= region.size && a - r->first <= region.size - width_bytes;
        }
    }
    return hit;
}

// The callbacks of WhenRemoved, by physical address.
struct RemovalListeners {
    std::mutex lock;
    std::multimap<uint64_t, std::function<void()>> by_address;
};
RemovalListeners& Listeners() {
    static auto* listeners = new RemovalListeners;
    return *listeners;
}

void CallRemovalListeners(uint64_t physical) {
    std::vector<std::function<void()>> due;
    {
        RemovalListeners& l = Listeners();
        std::lock_guard guard(l.lock);
        auto [first, last] = l.by_address.equal_range(physical);
        for (auto it = first; it != last; ++it) due.push_back(std::move(it->second));
        l.by_address.erase(first, last);
    }
    for (auto& removed : due) removed();
}

std::shared_ptr<Region> RemoveRegionAt(uint64_t physical) {
    AddressSpace& s = Space();
    std::shared_ptr<Region> region;
    {
        std::unique_lock lock(s.lock);
        auto it = s.regions.find(physical);
        if (it == s.regions.end()) return nullptr;
        region = it->second;
        s.regions.erase(it);
        if (region->ram) s.ram.erase(reinterpret_cast<uintptr_t>(region->ram));
        region->removed = true;
        Changed(s);
    }
    // A window still mapped onto the region only reads all ones from now on, so it keeps
    // nothing of the model (nor of the board behind it) alive. The model goes once no
    // access is inside it: the region's lock is taken after the address space's is given
    // back, as an access holds the region's lock while its model looks up addresses.
    std::shared_ptr<RegisterModel> model;
    {
        std::lock_guard guard(region->mutex);
        model = std::move(region->model);
    }
    model.reset();
    CallRemovalListeners(physical);
    return region;
}

}  // namespace ce::mmio::internal

namespace ce::mmio {

using internal::Region;
using internal::Space;

bool AddRegion(uint64_t physical, uint32_t size, std::shared_ptr<RegisterModel> model,
               const std::string& name) {
    if (!model) return false;
    auto region = std::make_shared<Region>(physical, size, name);
    region->model = std::move(model);
    return internal::Insert(std::move(region));
}

uint8_t* AddRam(uint64_t physical, uint32_t size, const std::string& name) {
    if (size == 0) return nullptr;
    const size_t page = internal::PageBytes();
    const size_t bytes = (static_cast<size_t>(size) + page - 1) / page * page;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto region = std::make_shared<Region>(physical, size, name);
    region->ram = static_cast<uint8_t*>(memory);
    region->ram_bytes = bytes;
    region->tracing = false;
    uint8_t* host = region->ram;
    // On failure the region's destructor returns the memory.
    return internal::Insert(std::move(region)) ? host : nullptr;
}

bool RemoveRegion(uint64_t physical) {
    return internal::RemoveRegionAt(physical) != nullptr;
}

void WhenRemoved(uint64_t physical, std::function<void()> removed) {
    auto& l = internal::Listeners();
    std::lock_guard guard(l.lock);
    l.by_address.emplace(physical, std::move(removed));
}

bool HasRegion(uint64_t physical) {
    auto& s = Space();
    std::shared_lock lock(s.lock);
    return s.regions.count(physical) != 0;
}

bool FailMapping(uint64_t physical, bool fail) {
    auto& s = Space();
    std::shared_lock lock(s.lock);
    auto region = internal::RegionHolding(s, physical, 1);
    if (!region) return false;
    region->fail_mapping = fail;
    return true;
}

uint8_t* HostAddress(uint64_t physical, uint32_t size) {
    auto& s = Space();
    const uint64_t bytes = size == 0 ? 1 : size;
    internal::LastRam& last = internal::t_last_ram;
    if (last.generation == s.generation.load(std::memory_order_acquire) &&
        physical >= last.physical && bytes <= last.size && physical - last.physical <= last.size - bytes)
        return last.ram + (physical - last.physical);
    std::shared_lock lock(s.lock);
    auto region = internal::RegionHolding(s, physical, bytes);
    if (!region || !region->ram) return nullptr;
    last = {s.generation.load(std::memory_order_relaxed), region->physical, region->size, region->ram};
    return region->ram + (physical - region->physical);
}

namespace {

// The region that contains `physical`, or null; taken under the address space's lock and
// used after it, under the region's own.
std::shared_ptr<Region> RegionContaining(uint64_t physical) {
    auto& s = Space();
    std::shared_lock lock(s.lock);
    return internal::RegionHolding(s, physical, 1);
}

}  // namespace

std::vector<Access> Trace(uint64_t physical) {
    const std::shared_ptr<Region> region = RegionContaining(physical);
    if (!region) return {};
    std::lock_guard guard(region->mutex);
    return {region->trace.begin(), region->trace.end()};
}

void ClearTrace(uint64_t physical) {
    const std::shared_ptr<Region> region = RegionContaining(physical);
    if (!region) return;
    std::lock_guard guard(region->mutex);
    region->trace.clear();
}

void SetTraceEnabled(uint64_t physical, bool enabled) {
    const std::shared_ptr<Region> region = RegionContaining(physical);
    if (!region) return;
    std::lock_guard guard(region->mutex);
    region->tracing = enabled;
}

std::vector<MapEvent> MappingLog() {
    auto& s = Space();
    std::shared_lock lock(s.lock);
    return s.log;
}

void ClearMappingLog() {
    auto& s = Space();
    std::unique_lock lock(s.lock);
    s.log.clear();
}

int OpenWindows(uint64_t physical) {
    auto& s = Space();
    std::shared_lock lock(s.lock);
    auto region = internal::RegionHolding(s, physical, 1);
    if (!region) return 0;
    int count = 0;
    for (const auto& [start, window] : s.register_windows) count += window.region == region;
    for (const auto& window : s.ram_windows) count += window.region == region;
    return count;
}

}  // namespace ce::mmio

namespace internal = ce::mmio::internal;
using internal::Region;
using internal::Space;

CE_EXPORT PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, ULONG size, BOOLEAN cache_enable) {
    (void)cache_enable;  // every window is uncached: accesses reach the model at once
    using ce::mmio::MapEvent;
    const auto address = static_cast<uint64_t>(physical.QuadPart);
    auto& s = Space();
    std::unique_lock lock(s.lock);
    auto fail = [&](DWORD error) -> PVOID {
        s.log.push_back({MapEvent::Kind::kMap, address, size, false});
        SetLastError(error);
        return nullptr;
    };
    if (size == 0) return fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Region> region = internal::RegionHolding(s, address, size);
    if (!region) return fail(ERROR_INVALID_PARAMETER);
    if (region->fail_mapping) return fail(ERROR_NOT_ENOUGH_MEMORY);

    internal::Window window;
    window.size = size;
    window.physical = address;
    window.region = region;
    if (region->ram) {
        window.host = reinterpret_cast<uintptr_t>(region->ram + (address - region->physical));
        s.ram_windows.push_back(window);
    } else {
        // The window keeps the page offset of the physical address, as on the device.
        const size_t page = internal::PageBytes();
        const size_t offset = static_cast<size_t>(address % page);
        const size_t bytes = (offset + size + page - 1) / page * page;
        void* pages =
            mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (pages == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY);
        window.reservation = reinterpret_cast<uintptr_t>(pages);
        window.reservation_bytes = bytes;
        window.host = window.reservation + offset;
        s.register_windows[window.reservation] = window;
    }
    s.log.push_back({MapEvent::Kind::kMap, address, size, true});
    internal::Changed(s);
    return reinterpret_cast<PVOID>(window.host);
}

CE_EXPORT void MmUnmapIoSpace(PVOID base, ULONG size) {
    using ce::mmio::MapEvent;
    const auto host = reinterpret_cast<uintptr_t>(base);
    auto& s = Space();
    std::shared_ptr<Region> released;  // dropped after the lock, with any RAM it held
    std::unique_lock lock(s.lock);
    for (auto it = s.register_windows.begin(); it != s.register_windows.end(); ++it) {
        if (it->second.host != host) continue;
        s.log.push_back({MapEvent::Kind::kUnmap, it->second.physical, size, true});
        munmap(reinterpret_cast<void*>(it->second.reservation), it->second.reservation_bytes);
        released = std::move(it->second.region);
        s.register_windows.erase(it);
        internal::Changed(s);
        return;
    }
    for (auto it = s.ram_windows.begin(); it != s.ram_windows.end(); ++it) {
        if (it->host != host) continue;
        s.log.push_back({MapEvent::Kind::kUnmap, it->physical, size, true});
        released = std::move(it->region);
        s.ram_windows.erase(it);
        internal::Changed(s);
        return;
    }
    s.log.push_back({MapEvent::Kind::kUnmap, 0, size, false});
}
