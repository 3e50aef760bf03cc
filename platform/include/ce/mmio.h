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

#include "ce/types.h"

union PHYSICAL_ADDRESS {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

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

// Physically contiguous, uncached memory for DMA; *physical receives its bus address.
CE_EXPORT PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT adapter, ULONG length,
                                        PPHYSICAL_ADDRESS physical, BOOLEAN cache_enabled);
CE_EXPORT void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT adapter, ULONG length,
                                   PHYSICAL_ADDRESS physical, PVOID virtual_address,
                                   BOOLEAN cache_enabled);
