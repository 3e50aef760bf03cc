// Physical memory as a driver sees it: windows on register ranges, 32-bit register
// accesses through those windows, and physically contiguous uncached memory for DMA.
// On the host, register windows are inaccessible pages: every access must go through
// READ_REGISTER_ULONG / WRITE_REGISTER_ULONG, which reach the board model that owns the
// address. RAM regions (the shared page, DMA memory) are real memory.
//
//   PHYSICAL_ADDRESS pa{};
//   pa.QuadPart = 0x40E00000;
//   auto* gpio = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 0x14C, FALSE));
//   ULONG level = READ_REGISTER_ULONG(gpio + 0);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ce/types.h"

union PHYSICAL_ADDRESS {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;
static_assert(sizeof(PHYSICAL_ADDRESS) == 8 && offsetof(PHYSICAL_ADDRESS, u.HighPart) == 4);

// Null when no region of the board covers the whole range, or the mapping was made to fail.
CE_EXPORT PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, ULONG size, BOOLEAN cache_enable);
CE_EXPORT void MmUnmapIoSpace(PVOID base, ULONG size);

CE_EXPORT ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
CE_EXPORT void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
CE_EXPORT USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
CE_EXPORT void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
CE_EXPORT UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
CE_EXPORT void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);

enum INTERFACE_TYPE { Internal = 0 };
struct DMA_ADAPTER_OBJECT {
    USHORT ObjectSize;
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
};
using PDMA_ADAPTER_OBJECT = DMA_ADAPTER_OBJECT*;
static_assert(sizeof(DMA_ADAPTER_OBJECT) == 12);
static_assert(offsetof(DMA_ADAPTER_OBJECT, InterfaceType) == 4 &&
              offsetof(DMA_ADAPTER_OBJECT, BusNumber) == 8);

// Physically contiguous, uncached memory for DMA; *physical receives its bus address.
CE_EXPORT PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT adapter, ULONG length,
                                        PPHYSICAL_ADDRESS physical, BOOLEAN cache_enabled);
CE_EXPORT void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT adapter, ULONG length,
                                   PHYSICAL_ADDRESS physical, PVOID virtual_address,
                                   BOOLEAN cache_enabled);

// ---- The board's side ------------------------------------------------------------------
//
// Board models register what lives at a physical address: a register block answered by a
// RegisterModel, or RAM. Every register access through a window is appended to the
// region's trace in the order the accesses happened.
//
//   auto gpio = std::make_shared<GpioModel>();
//   ce::mmio::AddRegion(0x40E00000, 0x14C, gpio, "gpio");
//   ...
//   for (const ce::mmio::Access& a : ce::mmio::Trace(0x40E00000)) { ... }

namespace ce::mmio {

// A block of device registers. Offsets are from the start of the region. The 16- and
// 8-bit accesses default to the 32-bit word that holds them (a write reads that word,
// changes the addressed bytes and writes it back); models with byte lanes override them.
// Calls for one region never overlap; a model must not block in them.
class RegisterModel {
  public:
    virtual ~RegisterModel() = default;
    virtual uint32_t Read32(uint32_t offset) = 0;
    virtual void Write32(uint32_t offset, uint32_t value) = 0;
    virtual uint16_t Read16(uint32_t offset);
    virtual void Write16(uint32_t offset, uint16_t value);
    virtual uint8_t Read8(uint32_t offset);
    virtual void Write8(uint32_t offset, uint8_t value);
};

// Registers a register block at [physical, physical + size). False when the size is 0 or
// the range overlaps a region already there.
bool AddRegion(uint64_t physical, uint32_t size, std::shared_ptr<RegisterModel> model,
               const std::string& name);
// Registers zero-filled RAM at [physical, physical + size); returns its host memory, or
// null as AddRegion fails. MmMapIoSpace on RAM returns a pointer into this memory.
uint8_t* AddRam(uint64_t physical, uint32_t size, const std::string& name);
// Removes the region that starts at `physical`. Windows still mapped onto a removed
// register block read as all ones and drop writes until they are unmapped; windows on
// removed RAM keep their memory until then.
bool RemoveRegion(uint64_t physical);
bool HasRegion(uint64_t physical);
// Calls `removed` once, when the region that starts at `physical` is removed (after the
// address space's locks are given back): a library that keeps state for the hardware it
// found learns that the board behind it is gone.
void WhenRemoved(uint64_t physical, std::function<void()> removed);

// Makes every MmMapIoSpace that touches the region containing `physical` fail (or work
// again). False when no region contains the address.
bool FailMapping(uint64_t physical, bool fail = true);

// Host memory of the RAM that holds [physical, physical + size), for models that move
// data by physical address (DMA); null when that range is not all in one RAM region.
uint8_t* HostAddress(uint64_t physical, uint32_t size);

// One register access, by physical address.
struct Access {
    enum class Kind { kRead, kWrite };
    Kind kind;
    uint64_t address;
    uint32_t value;
    uint8_t width_bytes;  // 4, 2 or 1
    // Order of the access among all traced accesses of every region, so that traces of
    // several regions can be merged; not part of the comparison.
    uint64_t sequence = 0;
    bool operator==(const Access& other) const {
        return kind == other.kind && address == other.address && value == other.value &&
               width_bytes == other.width_bytes;
    }
};
// The accesses made to the region that contains `physical`, oldest first. A region keeps
// its most recent kTraceLimit accesses.
constexpr size_t kTraceLimit = size_t{1} << 16;
std::vector<Access> Trace(uint64_t physical);
void ClearTrace(uint64_t physical);
// Accesses to RAM regions are traced only when asked (DMA memory would flood the trace).
void SetTraceEnabled(uint64_t physical, bool enabled);

// Every MmMapIoSpace and MmUnmapIoSpace call, in order, for tests of mapping sequences.
struct MapEvent {
    enum class Kind { kMap, kUnmap };
    Kind kind;
    uint64_t physical;  // 0 for an unmap of an address that was no window
    uint32_t size;
    bool ok;
    bool operator==(const MapEvent&) const = default;
};
std::vector<MapEvent> MappingLog();
void ClearMappingLog();
// Windows currently mapped onto the region that contains `physical`.
int OpenWindows(uint64_t physical);

// Makes the n-th HalAllocateCommonBuffer from now fail (1 = the next one); 0 clears.
void FailCommonBufferAllocation(unsigned nth);
// Physical range from which common buffers are handed out.
constexpr uint64_t kCommonBufferBase = 0xA2000000;
constexpr uint64_t kCommonBufferBytes = 32u << 20;

}  // namespace ce::mmio
