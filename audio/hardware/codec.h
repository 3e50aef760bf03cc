// AC'97 codec access on the PXA27x controller: OS-timer delays, the codec access
// semaphore (CAR), writes with their command-done wait, the two-read protocol for reads,
// the cold reset with the codec's initial programming, the DAC rate and the codec's
// power-down. Every routine busy-waits on OSCR0, takes no lock and is usable inside the
// power callbacks; callers serialise sequences with LockAcLink.
//
//   if (CodecWrite(codec::kPcmFrontDacRate, 22050) != kHwOk) { /* no answer */ }
//   WORD value = 0;
//   if (CodecRead(codec::kPowerdown, &value) == kHwOk) { /* value is the register */ }
#pragma once

#include <atomic>

#include "audio/hardware/audio_hardware.h"
#include "ce/types.h"

namespace sonicbay {

// Mapped windows of the GPIO block, the AC'97 controller and the OS timer; null until
// HardwareInit maps them.
extern volatile ULONG* GpioRegs;
extern volatile ULONG* AcLinkRegs;
extern volatile ULONG* TimerRegs;
// The last value written to codec register 0x3E (0xFFFF at load and after a reset).
extern std::atomic<WORD> CodecPowerShadow;

// Spins 3 n OS-timer ticks (n x 0.923 us) and 3250 n ticks (n ms).
void DelayMicro(DWORD n);
void DelayMilli(DWORD n);

BOOL CodecTryAcquire();
DWORD CodecWriteNoWait(DWORD reg, WORD value);
DWORD CodecWrite(DWORD reg, WORD value);
// *out is meaningful only for a result of kHwOk (it holds 0xFFFF when that read failed).
DWORD CodecRead(DWORD reg, WORD* out);
DWORD CodecReset();
DWORD CodecPowerDown();
DWORD CodecSetRate(DWORD rate);

}  // namespace sonicbay
