// READ_REGISTER_* and WRITE_REGISTER_*: each access finds the window that holds the
// address, becomes a physical address and reaches the model that owns it (or the RAM
// behind a RAM window), and is appended to the region's trace and the device trace.
//
// An address in no window is ordinary memory and is read or written as such, as the
// device would. An access that runs past the end of its window, or that is not aligned
// to its width, is a fault on the device; here it ends the process with a message.
#include <atomic>
#include <cstring>
#include <type_traits>

#include "ce/mmio.h"
#include "ce/trace.h"
#include "memory/regions.h"

namespace ce::mmio {

namespace {

// Where a narrow access of `T` sits in the 32-bit word that holds it (little-endian lanes).
template <class T>
uint32_t LaneShift(uint32_t offset) {
    return (offset & (4u - sizeof(T))) * 8;
}

template <class T>
T ReadLane(RegisterModel& model, uint32_t offset) {
    return static_cast<T>(model.Read32(offset & ~3u) >> LaneShift<T>(offset));
}

// Reads the word, changes the addressed lane and writes the word back.
template <class T>
void WriteLane(RegisterModel& model, uint32_t offset, T value) {
    const uint32_t shift = LaneShift<T>(offset);
    const uint32_t mask = uint32_t{static_cast<T>(~T{0})} << shift;
    const uint32_t word = model.Read32(offset & ~3u);
    model.Write32(offset & ~3u, (word & ~mask) | (uint32_t{value} << shift));
}

}  // namespace

// The narrow accesses fall back to the 32-bit word that holds them.
uint16_t RegisterModel::Read16(uint32_t offset) {
    return ReadLane<uint16_t>(*this, offset);
}

void RegisterModel::Write16(uint32_t offset, uint16_t value) {
    WriteLane(*this, offset, value);
}

uint8_t RegisterModel::Read8(uint32_t offset) {
    return ReadLane<uint8_t>(*this, offset);
}

void RegisterModel::Write8(uint32_t offset, uint8_t value) {
    WriteLane(*this, offset, value);
}

}  // namespace ce::mmio

namespace {

using ce::mmio::Access;
using ce::mmio::internal::Fatal;
using ce::mmio::internal::FindWindow;
using ce::mmio::internal::Region;

template <class T>
T ModelRead(ce::mmio::RegisterModel& model, uint32_t offset) {
    if constexpr (sizeof(T) == 4) return model.Read32(offset);
    if constexpr (sizeof(T) == 2) return model.Read16(offset);
    if constexpr (sizeof(T) == 1) return model.Read8(offset);
}

template <class T>
void ModelWrite(ce::mmio::RegisterModel& model, uint32_t offset, T value) {
    if constexpr (sizeof(T) == 4) model.Write32(offset, value);
    if constexpr (sizeof(T) == 2) model.Write16(offset, value);
    if constexpr (sizeof(T) == 1) model.Write8(offset, value);
}

std::atomic<uint64_t> g_trace_sequence{0};

void Record(Region& region, Access::Kind kind, uint64_t physical, uint32_t value, size_t width) {
    ce::trace::Record(kind == Access::Kind::kRead ? ce::trace::Kind::kRegisterRead
                                                  : ce::trace::Kind::kRegisterWrite,
                      physical, value | (uint64_t{width} << 32));
    if (!region.tracing) return;
    if (region.trace.size() >= ce::mmio::kTraceLimit) region.trace.pop_front();
    region.trace.push_back(
        {kind, physical, value, static_cast<uint8_t>(width), g_trace_sequence.fetch_add(1) + 1});
}

// Checks an access that lies in a window; false when the address is ordinary memory.
template <class T>
bool Check(const ce::mmio::internal::Hit& hit, const volatile T* reg) {
    if (!hit.found) return false;
    if (!hit.inside) Fatal("access outside the mapped window", reg, hit.physical);
    if (hit.physical % sizeof(T) != 0) Fatal("misaligned access", reg, hit.physical);
    return true;
}

template <class T>
T ReadRegister(const volatile T* reg) {
    const auto hit = FindWindow(reg, sizeof(T));
    if (!Check(hit, reg)) return *reg;
    Region& region = *hit.region;
    std::lock_guard guard(region.mutex);
    T value;
    if (region.ram) {
        std::memcpy(&value, const_cast<const T*>(reg), sizeof(T));
    } else if (region.removed) {
        value = static_cast<T>(~T{0});  // nothing answers: the bus reads all ones
    } else {
        value = ModelRead<T>(*region.model, static_cast<uint32_t>(hit.physical - region.physical));
    }
    Record(region, Access::Kind::kRead, hit.physical, value, sizeof(T));
    return value;
}

template <class T>
void WriteRegister(volatile T* reg, T value) {
    const auto hit = FindWindow(reg, sizeof(T));
    if (!Check(hit, reg)) {
        *reg = value;
        return;
    }
    Region& region = *hit.region;
    std::lock_guard guard(region.mutex);
    if (region.ram) {
        std::memcpy(const_cast<T*>(reg), &value, sizeof(T));
    } else if (!region.removed) {
        ModelWrite<T>(*region.model, static_cast<uint32_t>(hit.physical - region.physical), value);
    }
    Record(region, Access::Kind::kWrite, hit.physical, value, sizeof(T));
}

}  // namespace

CE_EXPORT ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
    return ReadRegister(reg);
}
CE_EXPORT void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    WriteRegister(reg, value);
}
CE_EXPORT USHORT READ_REGISTER_USHORT(volatile USHORT* reg) {
    return ReadRegister(reg);
}
CE_EXPORT void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) {
    WriteRegister(reg, value);
}
CE_EXPORT UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
    return ReadRegister(reg);
}
CE_EXPORT void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
    WriteRegister(reg, value);
}
