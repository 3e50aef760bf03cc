// Where things are on the handheld's board: the physical addresses of the register
// blocks and memory the drivers map, the system interrupts, the HAL request codes and
// the GPIO lines the board wires up (PXA27x numbering).
//
//   ce::mmio::Trace(sim::board::kBoardRegsA0);
//   ce::interrupts::Raise(sim::board::kIrqPowerFail);
#pragma once

#include <cstdint>

#include "ce/types.h"

namespace sim::board {

// PXA27x on-chip blocks.
constexpr uint64_t kGpioBase = 0x40E00000;
constexpr uint32_t kGpioBytes = 0x14C;
constexpr uint64_t kOsTimerBase = 0x40A00000;
constexpr uint32_t kOsTimerBytes = 0xE0;
constexpr uint64_t kClockManagerBase = 0x41300000;
constexpr uint32_t kClockManagerBytes = 0x10;
constexpr uint64_t kAc97Base = 0x40500000;
constexpr uint32_t kAc97Bytes = 0xA00;
constexpr uint64_t kDmaBase = 0x40000000;
constexpr uint32_t kDmaBytes = 0x1130;

// The board's own registers.
constexpr uint64_t kBoardRegsC0 = 0x100000C0;
constexpr uint32_t kBoardRegsC0Bytes = 64;
constexpr uint64_t kBoardRegsA0 = 0x100000A0;
constexpr uint32_t kBoardRegsA0Bytes = 32;
constexpr uint64_t kBoardRegs10 = 0x10000010;
constexpr uint32_t kBoardRegs10Bytes = 4;
// Bit 0 of the register at kBoardRegsA0 switches the speaker amplifier on.
constexpr uint32_t kAmplifierBit = 1u << 0;

// RAM the board shares with the power-management microcontroller's firmware (MX boards).
constexpr uint64_t kSharedPage = 0xA00FF000;
constexpr uint32_t kSharedPageBytes = 288;

// System interrupts.
constexpr DWORD kIrqPowerFail = 34;
constexpr DWORD kIrqExpansion = 46;
// The DMA controller's interrupt (processor interrupt 25), which the board's DMA library
// binds.
constexpr DWORD kIrqDma = 25;

// HAL requests (KernelIoControl), device type FILE_DEVICE_HAL.
constexpr DWORD kFileDeviceHal = 0x101;
constexpr DWORD kHalBoardRevision =
    CTL_CODE(kFileDeviceHal, 4087, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kHalDeviceId = CTL_CODE(kFileDeviceHal, 21, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kHalPowerFailMx = CTL_CODE(kFileDeviceHal, 4078, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kHalPowerFail = CTL_CODE(kFileDeviceHal, 4080, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(kHalBoardRevision == 0x01013FDC && kHalDeviceId == 0x01010054);
static_assert(kHalPowerFailMx == 0x01013FB8 && kHalPowerFail == 0x01013FC0);
// The device-id answer: 16 bytes, the id text (at most 8 characters) in bytes 8 to 15.
constexpr DWORD kDeviceIdBytes = 16;
constexpr DWORD kDeviceIdTextOffset = 8;
constexpr DWORD kDeviceIdTextBytes = 8;

// GPIO lines the board drives (inputs to the processor).
constexpr unsigned kGpioAcSense = 9;     // low while external power is present
constexpr unsigned kGpioPowerGood = 14;  // low while main power is failing
// GPIO lines the board observes (outputs of the processor).
constexpr unsigned kGpio26 = 26;
constexpr unsigned kGpio46 = 46;
constexpr unsigned kGpioCodecReset = 113;  // the audio codec's reset line
constexpr unsigned kGpio116 = 116;

}  // namespace sim::board
