// The speaker path policy: the two output stages (bits 7 and 8 of codec register 0x3E),
// the master volume (register 0x02) and the board's amplifier bit follow the open
// streams, the prepared headers, the device power state and the device volume.
#include <algorithm>

#include "audio/hardware/codec.h"
#include "audio/hardware/driver.h"
#include "audio/hardware/registers.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "ce/power.h"
#include "ce/shared_word.h"

namespace sonicbay {

HANDLE AmpEvent = nullptr;
HANDLE AmpCloseEvent = nullptr;

namespace {
// A closing stream's turn-off decision is due (cleared when a stream opens meanwhile).
ce::SharedWord<LONG> CloseOffPending{0};
// The tick count of the latest close that asked for a turn-off decision.
ce::SharedWord<DWORD> LastCloseTick{0};

constexpr DWORD kCloseSettleMs = 50;     // a closing stream's tail plays before the path goes off
constexpr DWORD kResumeSettleMs = 250;   // the device settles in D0 before the path comes on

// One delayed decision: due `delay` ms after the tick count `start`.
struct Delayed {
    bool pending = false;
    DWORD start = 0;
    DWORD delay = 0;
    void Begin(DWORD at, DWORD ms) {
        pending = true;
        start = at;
        delay = ms;
    }
    // The wait before the decision, from tick count `now`. A wait begun in a later tick than
    // the delay began waits one tick more, so the decision never comes early.
    DWORD Timeout(DWORD now) const {
        if (!pending) return INFINITE;
        const DWORD elapsed = now - start;
        if (elapsed == 0) return delay;
        return elapsed > delay ? 0 : delay + 1 - elapsed;
    }
};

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

namespace {
// The decision lock of the path (AudioHardware::ampLock), when the hardware is up.
class DecisionLock {
  public:
    DecisionLock() : hw_(Hardware) {
        if (hw_) EnterCriticalSection(&hw_->ampLock);
    }
    ~DecisionLock() {
        if (hw_) LeaveCriticalSection(&hw_->ampLock);
    }
    DecisionLock(const DecisionLock&) = delete;
    DecisionLock& operator=(const DecisionLock&) = delete;

  private:
    AudioHardware* hw_;
};
}  // namespace

void AmpTryOn() {
    const DecisionLock decision;
    if (AmpOn.load() == 1) return;
    if (PreparedHeaderCount.load() <= 0 && OpenStreamCount.load() <= 0) return;
    if (Hardware && Hardware->powerState.load() > D2) return;
    AmpOn = 1;
    if (VolumeMuted.load() == 0) AmpApply();
}

// Not the mirror of AmpTryOn: the path stays on only while both counts are positive.
void AmpTryOff() {
    const DecisionLock decision;
    if (AmpOn.load() == 0) return;
    const LONG power_state = Hardware ? Hardware->powerState.load() : D0;
    if (PreparedHeaderCount.load() > 0 && OpenStreamCount.load() > 0 && power_state < D3) return;
    AmpOn = 0;
    AmpApply();
}

void HardwareOutputDevice::StreamOpened() {
    OpenStreamCount += 1;
    // A stream that opens within a close's delay keeps the path as it is: the pending
    // turn-off is cancelled before it is taken, or it is taken first and this turn-on
    // decides after it.
    const DecisionLock decision;
    CloseOffPending = 0;
    AmpTryOn();
}

// The turn-off decision comes 50 ms after the close, on the amplifier thread: the close
// runs with the device lock held, and 50 ms under it would keep the DMA thread from
// refilling a half (21.3 ms at 48000 Hz) for any stream still playing.
void HardwareOutputDevice::StreamClosed() {
    const LONG open = (OpenStreamCount -= 1);
    if (open == 0 || PreparedHeaderCount.load() == 0) {
        {
            // Under the decision lock, so that a turn-off decision falling due at this very
            // moment either comes first or sees this close (and gives it its own 50 ms).
            const DecisionLock decision;
            LastCloseTick = GetTickCount();
            CloseOffPending = 1;
        }
        SetEvent(AmpCloseEvent);
    }
}

// The delayed decisions: a D0 request's turn-on 250 ms after it (when both counts were
// non-zero at the request) and a closing stream's turn-off 50 ms after the close. Each
// runs from its own start, so neither waits behind the other. Every close gets its 50 ms:
// a close within another close's delay moves the decision to 50 ms after itself, so the
// tail of the stream closed last still plays. While a turn-on waits, a further D0 request
// stays signalled and is looked at once that turn-on is done.
DWORD AmpResumeThread(LPVOID parameter) {
    auto* hw = static_cast<AudioHardware*>(parameter);
    SetProcPermissions(0xFFFFFFFF);
    Delayed resume, close;
    for (;;) {
        const DWORD now = GetTickCount();
        const DWORD close_wait = close.Timeout(now);
        const DWORD resume_wait = resume.Timeout(now);
        const DWORD timeout = std::min(close_wait, resume_wait);
        const HANDLE wakes[2] = {AmpCloseEvent, AmpEvent};
        const DWORD woke = WaitForMultipleObjects(resume.pending ? 1 : 2, wakes, FALSE, timeout);
        if (hw->stopping.load()) break;
        if (woke == WAIT_TIMEOUT) {
            // Both may fall due together; the close's decision comes first.
            if (close_wait == timeout) {
                close.pending = false;
                const DecisionLock decision;
                // A close at the very end of this delay, whose wake is still to come, has
                // a delay of its own.
                if (LastCloseTick.load() != close.start)
                    close.Begin(LastCloseTick.load(), kCloseSettleMs);
                else if (CloseOffPending.exchange(0))
                    AmpTryOff();
            }
            if (resume_wait == timeout) {
                resume.pending = false;
                AmpTryOn();
            }
        } else if (woke == WAIT_OBJECT_0) {
            close.Begin(LastCloseTick.load(), kCloseSettleMs);
        } else if (woke == WAIT_OBJECT_0 + 1) {
            if (OpenStreamCount.load() != 0 && PreparedHeaderCount.load() != 0)
                resume.Begin(GetTickCount(), kResumeSettleMs);
        }
    }
    return 0;
}

}  // namespace sonicbay
