// The speaker path policy: the two output stages (bits 7 and 8 of codec register 0x3E),
// the master volume (register 0x02) and the board's amplifier bit follow the open
// streams, the prepared headers, the device power state and the device volume.
#include "audio/hardware/codec.h"
#include "audio/hardware/driver.h"
#include "audio/hardware/registers.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "ce/power.h"

namespace sonicbay {

HANDLE AmpEvent = nullptr;
HANDLE AmpCloseEvent = nullptr;

namespace {
// A closing stream's turn-off decision is due (cleared when a stream opens meanwhile).
std::atomic<LONG> CloseOffPending{0};
}  // namespace

namespace {
constexpr DWORD kCloseSettleMs = 50;     // a closing stream's tail plays before the path goes off
constexpr DWORD kResumeSettleMs = 250;   // the device settles in D0 before the path comes on
}  // namespace

void AmpApply() {
    AudioHardware* hw = Hardware;
    if (!hw) return;
    bool owned = false;
    hw->LockAcLink(&owned);
    if (AmpOn.load() == 1 && VolumeMuted.load() == 0) {
        // On: stages powered before the master volume opens.
        const WORD shadow = static_cast<WORD>(CodecPowerShadow.load() & ~codec::kSpeakerStagesOff);
        CodecPowerShadow = shadow;
        CodecWrite(codec::kVendorPower2, shadow);
        CodecWrite(codec::kMasterVolume, codec::kMasterOn);
        if (hw->boardReg)
            WRITE_REGISTER_ULONG(hw->boardReg, READ_REGISTER_ULONG(hw->boardReg) | kBoardAmplifierBit);
    } else {
        // Off: the master volume closes before the stages power down.
        CodecWrite(codec::kMasterVolume, codec::kMasterMuted);
        const WORD shadow = static_cast<WORD>(CodecPowerShadow.load() | codec::kSpeakerStagesOff);
        CodecPowerShadow = shadow;
        CodecWrite(codec::kVendorPower2, shadow);
    }
    hw->UnlockAcLink(owned);
}

void AmpTryOn() {
    if (AmpOn.load() == 1) return;
    if (PreparedHeaderCount.load() <= 0 && OpenStreamCount.load() <= 0) return;
    if (Hardware && Hardware->powerState.load() > D2) return;
    AmpOn = 1;
    if (VolumeMuted.load() == 0) AmpApply();
}

// Not the mirror of AmpTryOn: the path stays on only while both counts are positive.
void AmpTryOff() {
    if (AmpOn.load() == 0) return;
    const LONG power_state = Hardware ? Hardware->powerState.load() : D0;
    if (PreparedHeaderCount.load() > 0 && OpenStreamCount.load() > 0 && power_state < D3) return;
    AmpOn = 0;
    AmpApply();
}

void HardwareOutputDevice::StreamOpened() {
    OpenStreamCount += 1;
    // A stream that opens within a close's delay keeps the path as it is.
    CloseOffPending = 0;
    AmpTryOn();
}

// The turn-off decision comes 50 ms after the close, on the amplifier thread: the close
// runs with the device lock held, and 50 ms under it would keep the DMA thread from
// refilling a half (21.3 ms at 48000 Hz) for any stream still playing.
void HardwareOutputDevice::StreamClosed() {
    const LONG open = (OpenStreamCount -= 1);
    if (open == 0 || PreparedHeaderCount.load() == 0) {
        CloseOffPending = 1;
        SetEvent(AmpCloseEvent);
    }
}

DWORD AmpResumeThread(LPVOID parameter) {
    auto* hw = static_cast<AudioHardware*>(parameter);
    SetProcPermissions(0xFFFFFFFF);
    const HANDLE wakes[2] = {AmpEvent, AmpCloseEvent};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, wakes, FALSE, INFINITE);
        if (hw->stopping.load()) break;
        if (woke == WAIT_OBJECT_0 + 1) {
            Sleep(kCloseSettleMs);
            if (CloseOffPending.exchange(0)) AmpTryOff();
            continue;
        }
        if (OpenStreamCount.load() != 0 && PreparedHeaderCount.load() != 0) {
            Sleep(kResumeSettleMs);
            AmpTryOn();
        }
    }
    return 0;
}

}  // namespace sonicbay
