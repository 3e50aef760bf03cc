// AC'97 codec access through the PXA27x AC'97 controller (developer's manual, "AC'97
// Controller Unit": codec access register CAR, global status GSR, the codec register
// slots) with busy-wait delays on OS timer counter OSCR0.
#include "audio/hardware/codec.h"

#include "audio/hardware/registers.h"
#include "ce/mmio.h"

namespace sonicbay {

volatile ULONG* GpioRegs = nullptr;
volatile ULONG* AcLinkRegs = nullptr;
volatile ULONG* TimerRegs = nullptr;
// Kept so that the amplifier code can change its stage bits without a codec read. From 0xFFFF,
// clearing bits 7 and 8 gives 0xFE7F and leaves the other bits as they were.
std::atomic<WORD> CodecPowerShadow{0xFFFF};

namespace {

// Attempts at the access semaphore, and the bounds of the waits, in DelayMicro(1) units.
constexpr int kAcquireAttempts = 301;
constexpr int kCommandDoneDelays = 1001;
// About 92 ms at 0.923 us a unit, against about 0.9 ms for a command; a codec that stays silent
// holds the caller spinning that long.
constexpr int kStatusDoneDelays = 100001;
constexpr int kCodecReadyDelays = 501;
constexpr int kShutOffDelays = 499;
constexpr DWORD kColdResetHoldMicros = 100;
constexpr DWORD kResetRecoveryMillis = 5;
constexpr DWORD kWarmResetMillis = 1;
constexpr WORD kAllOnes = 0xFFFF;

ULONG Read(DWORD offset) {
    return READ_REGISTER_ULONG(Register(AcLinkRegs, offset));
}
void Write(DWORD offset, ULONG value) {
    WRITE_REGISTER_ULONG(Register(AcLinkRegs, offset), value);
}
void SetGcrBits(DWORD set) {
    Write(ac97::kGCR, Read(ac97::kGCR) | set);
}
// Takes the bits to keep, so a caller clears a bit by passing its complement.
void MaskGcr(DWORD keep) {
    Write(ac97::kGCR, Read(ac97::kGCR) & keep);
}

// The unsigned difference stays right when the counter wraps: from 0xFFFFFFFE to 1 it gives 3
// ticks.
void Spin(DWORD ticks) {
    volatile ULONG* counter = Register(TimerRegs, ostimer::kOSCR0);
    const ULONG start = READ_REGISTER_ULONG(counter);
    while (static_cast<ULONG>(READ_REGISTER_ULONG(counter) - start) < ticks) {
    }
}

// Waits up to `delays` DelayMicro(1) units for a GSR bit; returns the last GSR read.
ULONG WaitForGsr(DWORD bit, int delays) {
    ULONG gsr = 0;
    for (int i = 0; i < delays; ++i) {
        DelayMicro(1);
        gsr = Read(ac97::kGSR);
        if (gsr & bit) break;
    }
    // After a timeout this value lacks the bit, so callers test it again to tell success from
    // failure.
    return gsr;
}

bool TakeAccess() {
    for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
        if (CodecTryAcquire()) return true;
        DelayMicro(1);
    }
    return false;
}

// For accesses that timed out. A finished access frees the semaphore in the controller; without
// this write, later calls could use up their attempts in TakeAccess and fail.
void GiveAccessBack() {
    Write(ac97::kCAR, 0);
}

// Without its windows (a bring-up that failed before mapping them) no access is made.
bool Reachable() {
    return AcLinkRegs != nullptr && TimerRegs != nullptr;
}

}  // namespace

void DelayMicro(DWORD n) {
    Spin(ostimer::kTicksPerMicroDelay * n);
}

void DelayMilli(DWORD n) {
    Spin(ostimer::kTicksPerMilli * n);
}

// The read is itself the claim: the controller marks the semaphore taken when it is read as free.
// A TRUE answer must therefore be followed by a slot access or by GiveAccessBack.
BOOL CodecTryAcquire() {
    return (Read(ac97::kCAR) & ac97::kCarAccessInProgress) == 0 ? TRUE : FALSE;
}

DWORD CodecWriteNoWait(DWORD reg, WORD value) {
    if (!Reachable() || !TakeAccess()) return kHwNoAnswer;
    // Cleared before the slot write, so that CodecWrite's wait cannot take an earlier command's
    // done bit for this one.
    Write(ac97::kGSR, ac97::kGsrClearCommandDone);
    Write(ac97::SlotOffset(reg), value);
    // Means only that the write was issued; CodecWrite adds the wait for its completion.
    return kHwOk;
}

DWORD CodecWrite(DWORD reg, WORD value) {
    if (CodecWriteNoWait(reg, value) != kHwOk) return kHwNoAnswer;
    if (WaitForGsr(ac97::kGsrCommandDone, kCommandDoneDelays) & ac97::kGsrCommandDone)
        return kHwOk;
    GiveAccessBack();
    return kHwNoAnswer;
}

DWORD CodecRead(DWORD reg, WORD* out) {
    if (!Reachable() || !TakeAccess()) return kHwNoAnswer;
    Write(ac97::kGSR, ac97::kGsrClearReadStatus);
    // The first slot read starts the codec read and returns a stale value.
    *out = static_cast<WORD>(Read(ac97::SlotOffset(reg)));
    const ULONG gsr = WaitForGsr(ac97::kGsrStatusDone, kStatusDoneDelays);
    if (!(gsr & ac97::kGsrStatusDone) || (gsr & ac97::kGsrReadTimedOut)) {
        GiveAccessBack();
        return kHwNoAnswer;
    }
    // The slot read that fetches the value also starts another codec access, so the status is
    // cleared again and that access is waited out below before the next caller needs the link.
    Write(ac97::kGSR, ac97::kGsrClearReadStatus);
    const WORD value = static_cast<WORD>(Read(ac97::SlotOffset(reg)));
    *out = value;
    WaitForGsr(ac97::kGsrStatusDone, kStatusDoneDelays);
    // All ones counts as no answer even when the waits succeeded, so a register that really holds
    // 0xFFFF cannot be told from a silent codec.
    return value == kAllOnes ? kHwNoAnswer : kHwOk;
}

DWORD CodecSetRate(DWORD rate) {
    if (!IsAllowedOutputRate(rate)) return kHwBadRate;
    return CodecWrite(codec::kPcmFrontDacRate, static_cast<WORD>(rate));
}

DWORD CodecReset() {
    // Reachable does not cover the GPIO window, which only the reset needs.
    if (!Reachable() || GpioRegs == nullptr) return kHwNoAnswer;
    MaskGcr(ac97::kGcrInterruptsOffMask);
    // Cold reset is active low: clearing the bit asserts it and setting it below releases it, in
    // step with the codec's own reset line.
    MaskGcr(~ac97::kGcrColdReset);
    WRITE_REGISTER_ULONG(Register(GpioRegs, gpio::kGPCR3), gpio::kCodecResetLine);
    DelayMicro(kColdResetHoldMicros);
    SetGcrBits(ac97::kGcrColdReset);
    WRITE_REGISTER_ULONG(Register(GpioRegs, gpio::kGPSR3), gpio::kCodecResetLine);
    DelayMilli(kResetRecoveryMillis);
    SetGcrBits(ac97::kGcrWarmReset);
    DelayMilli(kWarmResetMillis);
    if (!(WaitForGsr(ac97::kGsrPrimaryReady, kCodecReadyDelays) & ac97::kGsrPrimaryReady))
        return kHwNoAnswer;

    // The codec's initial programming; a write that fails is not retried.
    CodecWrite(codec::kPowerdown, 0x0000);
    CodecWrite(codec::kVendor46, 0x8E4C);
    CodecWrite(codec::kVendor46, 0x8E34);
    CodecWrite(codec::kVendor46, 0x8E29);
    CodecWrite(codec::kVendor46, 0x8E1B);
    CodecWrite(codec::kVendor46, 0x8E0A);
    CodecWrite(codec::kVendorPower1, 0xD801);
    CodecWrite(codec::kVendor44, 0x0000);
    // All ones includes the speaker stage bits, so both stages stay off until AmpApply clears
    // them.
    CodecPowerShadow = 0xFFFF;
    CodecWrite(codec::kVendorPower2, 0xFFFF);
    CodecWrite(codec::kVendorPower2, CodecPowerShadow.load());
    CodecWrite(codec::kRecordGain, 0x5B55);
    CodecWrite(codec::kExtendedAudioControl, 0x0011);  // bit 0: variable-rate audio
    CodecSetRate(OutputRate.load() & 0xFFFF);
    CodecWrite(codec::k3dControl, 0xC000);
    CodecWrite(codec::kPhoneVolume, 0xA808);
    return kHwOk;
}

// Stops at the first write that gets no answer, and then the link is left on. The shadow is set
// beforehand, so it reads 0xFFFF even after such a failure.
DWORD CodecPowerDown() {
    CodecPowerShadow = 0xFFFF;
    if (DWORD result = CodecWrite(codec::kVendorPower2, 0xFFFF)) return result;
    if (DWORD result = CodecWrite(codec::kPowerdown, 0x4F00)) return result;
    if (DWORD result = CodecWrite(codec::kVendorPower1, 0xBDFF)) return result;
    // Only issued, not waited for; the shutdown of the link follows at once.
    if (DWORD result = CodecWriteNoWait(codec::kVendorPower1, 0xBFFF)) return result;
    SetGcrBits(ac97::kGcrLinkOff);
    if (Read(ac97::kGSR) & ac97::kGsrLinkOffDone) return kHwOk;
    for (int i = 0; i < kShutOffDelays; ++i) {
        DelayMicro(1);
        if (Read(ac97::kGSR) & ac97::kGsrLinkOffDone) return kHwOk;
    }
    return kHwNoAnswer;
}

}  // namespace sonicbay
