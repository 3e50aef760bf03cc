// What the parts of SonicBay's hardware half share beyond the contract with the stream
// half: the service threads, the amplifier's wake-up event, the DMA channel, the device
// power state change and the release of everything the bring-up obtained.
//
//   HANDLE thread = CreateThread(nullptr, 0, DmaThread, Hardware, 0, nullptr);
//   SetPowerState(D3);       // IOCTL_POWER_SET
//   ReleaseHardware();       // WAV_Deinit, or an unload after a failed bring-up
#pragma once

#include <atomic>

#include "audio/hardware/audio_hardware.h"
#include "ce/types.h"

namespace sonicbay {

// The DMA channel that GdeDmacAllocChannel gave (255 until then). It and its event are kept
// from one bring-up to the next on the same controller, until ForgetDmaChannel.
extern DWORD DmaChannel;
// Closes the kept channel's event and forgets the channel: at unload.
void ForgetDmaChannel();
// Wakes AmpResumeThread; set for a D0 request.
extern HANDLE AmpEvent;
// Wakes AmpResumeThread for a closing stream's delayed turn-off decision.
extern HANDLE AmpCloseEvent;

// Thread bodies; their argument is the AudioHardware. Each ends once `stopping` is set
// and its event is signalled.
DWORD DmaThread(LPVOID hardware);
DWORD AmpResumeThread(LPVOID hardware);

// IOCTL_POWER_SET: 0 or ERROR_BAD_FORMAT for a state outside D0..D4.
DWORD SetPowerState(LONG state);

// Ends both service threads, stops the DMA, frees the streams, the DMA memory, the
// windows, the handles and the object, and leaves the driver as it was at load but for the
// DMA channel and its event, which the next bring-up takes again. Safe after a bring-up
// that stopped half-way, and when there is no AudioHardware.
void ReleaseHardware();

// Registry: the driver's key and a 4-byte REG_DWORD value of it.
HKEY OpenDriverKey();
bool QueryDword(HKEY key, LPCWSTR name, DWORD* value);

}  // namespace sonicbay
