// Fuzz target for wave messages on the booted SonicBay: the simulated handheld boots once
// (the device manager loads SonicBay as "WAV1:" on the board's AC'97 controller, codec and
// DMA controller, everything on the virtual clock), and each input is a sequence of wave
// messages (wave_sequence.h) sent to "WAV1:" in IOCTL_WAV_MESSAGE as the platform's wave
// layer sends them, with device time passing between messages so that the DMA plays and
// the driver's interrupt thread returns headers and calls back on its own thread.
//
// What must hold is what wave_sequence.h checks: the device lock is free after every
// message (another platform thread's message gets through), every header taken comes back
// exactly once with its flags done, no callback for a closed stream, no use of a released
// stream (AddressSanitizer). Each input ends with every stream reset and closed, so the
// next one finds the device as it was, but for the device volume, which is put back.
//
//   wave_booted_fuzz fuzz/wave_booted_corpus
#include <chrono>
#include <memory>

#include "audio/hardware/audio_hardware.h"
#include "booted_sonicbay.h"
#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "wave_sequence.h"

namespace {

using std::chrono::microseconds;

// How long a probe message may wait for the device lock before it counts as held. The
// interrupt thread holds it for one half's refill, which takes no device time.
constexpr DWORD kLockProbeMs = 2000;

MMRESULT SendTo(HANDLE wav, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    MMDRV_MESSAGE_PARAMS record{0, message, user, p1, p2};
    DWORD result = MMSYSERR_NOTENABLED;
    if (!DeviceIoControl(wav, IOCTL_WAV_MESSAGE, &record, sizeof record, &result, sizeof result,
                         nullptr, nullptr))
        __builtin_trap();  // the record is good: only a driver that is not up refuses it
    return result;
}

// A platform thread that sends one message when asked: if it comes back, the device lock
// was free.
struct LockProbe {
    HANDLE wav = INVALID_HANDLE_VALUE;
    HANDLE ask = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    static DWORD Thread(LPVOID self) {
        ce::clock::SetThreadName("wave fuzz lock probe");
        auto* probe = static_cast<LockProbe*>(self);
        for (;;) {
            WaitForSingleObject(probe->ask, INFINITE);
            SendTo(probe->wav, WODM_GETNUMDEVS, 0, 0, 0);
            SetEvent(probe->done);
        }
    }
    bool LockIsFree() {
        SetEvent(ask);
        return WaitForSingleObject(done, kLockProbeMs) == WAIT_OBJECT_0;
    }
};

// The booted handheld and its lock probe, for the whole run.
struct Unit {
    fuzz::BootedSonicBay& device = fuzz::BootedSonicBay::Get();
    ce::clock::VirtualTimeScope& clock = device.clock;
    HANDLE wav = device.wav;
    DWORD rate = device.rate;
    DWORD volume = 0;
    LockProbe probe;

    Unit() {
        SendTo(wav, WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume), 0);
        probe.wav = wav;
        HANDLE thread = CreateThread(nullptr, 0, LockProbe::Thread, &probe, 0, nullptr);
        if (!thread) __builtin_trap();
        CloseHandle(thread);
    }
};

class BootedTransport : public wave_fuzz::WaveTransport {
  public:
    explicit BootedTransport(Unit& unit) : unit_(unit) {}
    MMRESULT Send(UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) override {
        return SendTo(unit_.wav, message, user, p1, p2);
    }
    bool LockIsFree() override { return unit_.probe.LockIsFree(); }
    void Play(int halves) override {
        // A DMA half lasts kDmaHalfFrames frames at the output rate.
        if (halves > 0)
            unit_.clock.RunFor(microseconds(halves * int64_t{sonicbay::kDmaHalfFrames} * 1'000'000 / unit_.rate));
    }
    // The interrupt thread returns headers on its own: the flags are read only in the
    // callbacks, under the driver's lock.
    bool QueueAtRest() const override { return false; }
    int OpenStreams() override { return -1; }

  private:
    Unit& unit_;
};

Unit& TheUnit() {
    static Unit* unit = new Unit;
    return *unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Unit& unit = TheUnit();
    unit.device.ForgetHistory();
    SendTo(unit.wav, WODM_SETVOLUME, 0, unit.volume, 0);
    BootedTransport transport(unit);
    auto sequence = std::make_unique<wave_fuzz::WaveSequence>(transport);
    sequence->Run(data, size);
    return 0;
}
