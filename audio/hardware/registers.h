// Where SonicBay's hardware sits and the register fields it drives: the PXA27x GPIO
// block, AC'97 controller, OS timer and clock manager (PXA27x developer's manual, chapters
// "GPIO Controller", "AC'97 Controller Unit", "Operating System Timers" and "Clocks and
// Power Manager"), the board register of the speaker amplifier, and the codec registers
// of the AC'97 2.3 register map that the driver programs.
//
//   volatile ULONG* gcr = Register(AcLinkRegs, ac97::kGCR);
//   WRITE_REGISTER_ULONG(gcr, READ_REGISTER_ULONG(gcr) | ac97::kGcrColdReset);
#pragma once

#include "ce/mmio.h"
#include "ce/types.h"

namespace sonicbay {

// The 32-bit register at `offset` bytes into a mapped window.
inline volatile ULONG* Register(volatile ULONG* window, DWORD offset) {
    return window + offset / sizeof(ULONG);
}

// Physical bases and sizes of the windows the driver maps.
namespace window {
constexpr DWORD kGpioBase = 0x40E00000;
constexpr ULONG kGpioBytes = 0x14C;
constexpr DWORD kAc97Base = 0x40500000;
constexpr ULONG kAc97Bytes = 0xA00;
constexpr DWORD kOsTimerBase = 0x40A00000;
constexpr ULONG kOsTimerBytes = 0xE0;
constexpr DWORD kClockManagerBase = 0x41300000;
constexpr ULONG kClockManagerBytes = 0x10;
constexpr DWORD kBoardRegBase = 0x100000A0;
constexpr ULONG kBoardRegBytes = 0x20;
}  // namespace window

namespace gpio {
constexpr DWORD kGPDR0 = 0x00C;   // direction, lines 0-31 (1 = output)
constexpr DWORD kGPSR0 = 0x018;   // write 1: line high, lines 0-31
constexpr DWORD kGAFR0_U = 0x058; // alternate functions, lines 16-31
constexpr DWORD kGAFR3_U = 0x070; // alternate functions, lines 112-127
constexpr DWORD kGPDR3 = 0x10C;   // direction, lines 96-127
constexpr DWORD kGPSR3 = 0x118;   // write 1: line high, lines 96-127
constexpr DWORD kGPCR3 = 0x124;   // write 1: line low, lines 96-127
// GPIO 113 is the codec's reset line: bit 17 of the third bank.
constexpr DWORD kCodecResetLine = 1u << 17;
}  // namespace gpio

namespace clocks {
constexpr DWORD kCKEN = 0x04;               // clock enables
constexpr DWORD kCkenAc97 = 1u << 2;        // the AC'97 controller's clock
}  // namespace clocks

namespace ostimer {
constexpr DWORD kOSCR0 = 0x10;              // free-running counter at 3.25 MHz
constexpr DWORD kTicksPerMicroDelay = 3;    // one DelayMicro unit: 3 ticks, 0.923 us
constexpr DWORD kTicksPerMilli = 3250;
}  // namespace ostimer

namespace ac97 {
constexpr DWORD kGCR = 0x0C;    // global control
constexpr DWORD kPOSR = 0x10;   // PCM-out status
constexpr DWORD kGSR = 0x1C;    // global status
constexpr DWORD kCAR = 0x20;    // codec access
constexpr DWORD kPCDR = 0x40;   // PCM data, the DMA target
// One 32-bit slot per codec register r (r even) of the primary audio codec.
constexpr DWORD kCodecSlots = 0x200;
constexpr DWORD SlotOffset(DWORD reg) { return kCodecSlots + 4 * (reg / 2); }
// Register numbers whose slot lies inside the mapped window.
constexpr DWORD kLastReachableRegister = ((window::kAc97Bytes - 4 - kCodecSlots) / 4) * 2 + 1;
static_assert(SlotOffset(kLastReachableRegister) == window::kAc97Bytes - 4);

constexpr DWORD kGcrColdReset = 1u << 1;   // 0 holds the AC-link in cold reset
constexpr DWORD kGcrWarmReset = 1u << 2;
constexpr DWORD kGcrLinkOff = 1u << 3;     // AC-link shut-off
// Clears the interrupt enables of bits 4, 5, 8, 9, 18 and 19.
constexpr DWORD kGcrInterruptsOffMask = 0xFFF3FCCF;

constexpr DWORD kGsrLinkOffDone = 1u << 3;
constexpr DWORD kGsrPrimaryReady = 1u << 8;
constexpr DWORD kGsrReadTimedOut = 1u << 15;
constexpr DWORD kGsrStatusDone = 1u << 18;
constexpr DWORD kGsrCommandDone = 1u << 19;
// Write-one-to-clear values of GSR before a write and before each read.
constexpr DWORD kGsrClearCommandDone = kGsrCommandDone;
constexpr DWORD kGsrClearReadStatus = kGsrStatusDone | kGsrReadTimedOut;
static_assert(kGsrClearCommandDone == 0x80000 && kGsrClearReadStatus == 0x48000);

constexpr DWORD kPosrFifoError = 1u << 4;
constexpr DWORD kCarAccessInProgress = 1u << 0;
}  // namespace ac97

// Codec registers (AC'97 2.3 numbers; 0x3C to 0x46 are this codec's vendor registers).
namespace codec {
constexpr DWORD kMasterVolume = 0x02;
constexpr DWORD kPhoneVolume = 0x0C;
constexpr DWORD kRecordGain = 0x1C;
constexpr DWORD k3dControl = 0x22;
constexpr DWORD kPowerdown = 0x26;
constexpr DWORD kExtendedAudioControl = 0x2A;
constexpr DWORD kPcmFrontDacRate = 0x2C;
constexpr DWORD kVendorPower1 = 0x3C;
constexpr DWORD kVendorPower2 = 0x3E;   // bits 7 and 8 power the speaker stages down
constexpr DWORD kVendor44 = 0x44;
constexpr DWORD kVendor46 = 0x46;

constexpr WORD kSpeakerStagesOff = 0x0180;
constexpr WORD kMasterOn = 0x0000;
constexpr WORD kMasterMuted = 0x8080;
}  // namespace codec

// Bit 0 of the board register's first word: the speaker amplifier's supply.
constexpr DWORD kBoardAmplifierBit = 1u << 0;

}  // namespace sonicbay
