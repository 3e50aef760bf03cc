// Board detection and the register windows CellWatch touches directly: the PXA27x GPIO
// block, three board registers and, on MX boards, the shared page.
//
//   DetectBoard();                       // sets Gauge.MxBoard from the HAL's revision word
//   if (!MapRegisterWindows()) return FALSE;
//   bool ac = AcSensePresent();          // GPIO 9 reads low while external power is present
//   UnmapRegisterWindows();
#pragma once

#include "ce/types.h"

// PXA27x GPIO registers, byte offsets from the start of the GPIO block (0x40E00000).
namespace pxa27x::gpio {
constexpr ULONG kGPLR0 = 0x000;  // pin level, lines 0-31
constexpr ULONG kGPLR1 = 0x004;  // pin level, lines 32-63
constexpr ULONG kGPLR2 = 0x008;  // pin level, lines 64-95
constexpr ULONG kGPDR0 = 0x00C;  // direction, 1 = output, lines 0-31
constexpr ULONG kGPDR1 = 0x010;
constexpr ULONG kGPDR2 = 0x014;
constexpr ULONG kGPSR0 = 0x018;  // write 1 to drive a line high, lines 0-31
constexpr ULONG kGPSR1 = 0x01C;
constexpr ULONG kGPSR2 = 0x020;
constexpr ULONG kGPCR0 = 0x024;  // write 1 to drive a line low, lines 0-31
constexpr ULONG kGPCR1 = 0x028;
constexpr ULONG kGPCR2 = 0x02C;
constexpr ULONG kGRER0 = 0x030;    // rising-edge detect enable
constexpr ULONG kGFER0 = 0x03C;    // falling-edge detect enable
constexpr ULONG kGEDR0 = 0x048;    // edge detect status
constexpr ULONG kGAFR0_L = 0x054;  // alternate functions, lines 0-15
constexpr ULONG kGPLR3 = 0x100;    // pin level, lines 96-120
constexpr ULONG kGPDR3 = 0x10C;
constexpr ULONG kGPSR3 = 0x118;
constexpr ULONG kGPCR3 = 0x124;
constexpr ULONG kGRER3 = 0x130;
constexpr ULONG kGFER3 = 0x13C;
constexpr ULONG kGEDR3 = 0x148;  // the last register of the block

constexpr ULONG kAcSenseLine = 1u << 9;     // GPIO 9, low while external power is present
constexpr ULONG kPowerGoodLine = 1u << 14;  // GPIO 14 in GPLR0
constexpr ULONG kGpio26 = 1u << 26;         // GPSR0
constexpr ULONG kGpio46 = 1u << 14;         // GPLR1/GPSR1/GPCR1
constexpr ULONG kGpio116 = 1u << 20;        // GPSR3
}  // namespace pxa27x::gpio

// Physical addresses and sizes of the windows.
namespace board {
constexpr LONGLONG kGpioPhysical = 0x40E00000;
constexpr ULONG kGpioBytes = 332;
constexpr LONGLONG kBoardRegsC0Physical = 0x100000C0;
constexpr ULONG kBoardRegsC0Bytes = 64;
constexpr LONGLONG kBoardRegsA0Physical = 0x100000A0;
constexpr ULONG kBoardRegsA0Bytes = 32;
constexpr LONGLONG kBoardRegs10Physical = 0x10000010;
constexpr ULONG kBoardRegs10Bytes = 4;
constexpr LONGLONG kSharedPagePhysical = 0xA00FF000;
constexpr ULONG kSharedPageBytes = 288;

// Offsets in the shared page where the PIC firmware version is published.
constexpr ULONG kSharedPagePicMajor = 0xFD;
constexpr ULONG kSharedPagePicMinor = 0xFE;

// HAL request for the board revision word (FILE_DEVICE_HAL, function 4087).
constexpr DWORD kHalBoardRevision = 0x01013FDC;
// The revision field, bits 3 to 8 of the word; MX boards have field 6 or more.
constexpr DWORD kRevisionShift = 3;
constexpr DWORD kRevisionMask = 0x3F;
constexpr DWORD kFirstMxRevision = 6;
}  // namespace board

// The windows, null until mapped. Every access is a 32-bit register access
// (READ_REGISTER_ULONG / WRITE_REGISTER_ULONG); the shared page is plain memory.
extern volatile ULONG* GpioRegisters;
extern volatile ULONG* BoardRegsC0;
extern volatile ULONG* BoardRegsA0;
extern volatile ULONG* BoardRegs10;
extern volatile BYTE* SharedPage;

// True when the revision word names an MX board.
bool IsMxRevision(DWORD revision_word);
// Asks the HAL for the board revision and sets Gauge.MxBoard (0 when the request fails).
void DetectBoard();
// Maps every window the board needs; on failure releases them all and returns FALSE.
BOOL MapRegisterWindows();
// Releases every mapped window with the size it was mapped with; safe to call twice.
void UnmapRegisterWindows();
// Makes GPIO 9 (the AC sense line) an input.
void ConfigureAcSenseInput();

// 32-bit access to a GPIO register by byte offset (pxa27x::gpio::kGPLR0...).
ULONG ReadGpioRegister(ULONG offset);
void WriteGpioRegister(ULONG offset, ULONG value);
// External power is present: GPLR0 bit 9 reads 0.
bool AcSensePresent();
// Stores one byte of the shared page (MX boards; nothing when it is not mapped).
void WriteSharedPageByte(ULONG offset, BYTE value);
