// Gain and step: the attenuation table, the multiplier for volumes, classes and limits,
// the device volume's mute, the step formula and its wide cases, and the step update that
// waits for the device lock.
#include <cmath>

#include "ce/kernel.h"
#include "wave_fixture.h"

namespace sonicbay_test {
namespace {

using namespace sonicbay;

class GainTest : public WaveTest {};

// The entries are 16.16 fixed point: entry 0 is 65536, which is unity, and entry 63 is floor(65536
// * exp(-5)) = 441. The quietest step is therefore still audible; silence has to come from a
// volume or limit of 0, not from the table.
TEST_F(GainTest, TheTableFallsInEqualStepsOfFiveSixtyThirdsOfANeper) {
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(AttenuationTable[i], static_cast<LONG>(std::floor(65536.0 * std::exp(-5.0 * i / 63))))
            << i;
}

TEST_F(GainTest, VolumesClassesAndLimitsBecomeOneMultiplier) {
    struct Case {
        const char* what;
        DWORD device_volume, stream_volume, gain_class, limit;
        LONG gain;
    };
    // The expected gains fit table entry 63 - (volume >> 10): 0xFC00 gives entry 0, 0xFBFF entry 1
    // (60535), 0x03FF and 1 both entry 63 (441). Scaling by the device volume must round up. Cut
    // off, 0xFC00 * 0xFFFF >> 16 would be 0xFBFF, one step too quiet, and 1 through 1 would be 0,
    // which is silence.
    const Case cases[] = {
        {"a new stream", 0xFFFF, 0xFFFF, 0, 0xFFFF, 65536},
        {"device at half", 0x8000, 0xFFFF, 0, 0xFFFF, 5597},
        {"class 1 follows the device", 0x8000, 0xFFFF, 1, 0xFFFF, 5597},
        {"class 2 does not", 0x8000, 0xFFFF, 2, 0xFFFF, 65536},
        {"class 3 does not", 0, 0xFFFF, 3, 0xFFFF, 65536},
        {"device muted", 0, 0xFFFF, 0, 0xFFFF, 0},
        {"only the low half of a volume counts", 0xFFFF, 0xFFFF0000, 0, 0xFFFF, 0},
        {"nor of the device's", 0x0000FFFF, 0x0001FFFF, 0, 0xFFFF, 65536},
        {"limit 0 silences its class", 0xFFFF, 0xFFFF, 3, 0, 0},
        {"limit at half", 0xFFFF, 0xFFFF, 2, 0x8000, 5597},
        {"the top step", 0xFFFF, 0xFC00, 0, 0xFFFF, 65536},
        {"just below it", 0xFFFF, 0xFBFF, 0, 0xFFFF, 60535},
        {"the quietest step", 0xFFFF, 0x03FF, 2, 0xFFFF, 441},
        {"the smallest volume", 0xFFFF, 1, 2, 0xFFFF, 441},
        {"rounded up through the device", 1, 1, 0, 0xFFFF, 441},
    };
    const DWORD_PTR s = Open(Pcm(1, 16, 44100));
    for (const Case& c : cases) {
        Send(WODM_SETVOLUME, 0, c.device_volume);
        Send(MM_WOM_SETSECONDARYGAINLIMIT, 0, c.gain_class, c.limit);
        Send(MM_WOM_SETSECONDARYGAINCLASS, s, c.gain_class);
        Send(WODM_SETVOLUME, s, c.stream_volume);
        EXPECT_EQ(Stream(s)->gain, c.gain) << c.what;
        // Puts the limit back to full, so a case lowers its class's limit only for itself.
        Send(MM_WOM_SETSECONDARYGAINLIMIT, 0, c.gain_class, 0xFFFF);
    }
}

TEST_F(GainTest, TheDeviceVolumeMutesAndUnmutesOnlyOnAChange) {
    const DWORD_PTR class0 = Open(Pcm(1, 16, 44100));
    const DWORD_PTR class2 = Open(Pcm(1, 16, 44100));
    Send(MM_WOM_SETSECONDARYGAINCLASS, class2, 2);
    struct Step {
        DWORD volume;
        LONG muted;
        int applies;
        LONG gain0;
    };
    // Mute looks at all 32 bits and gain only at the low half. So 0x10000 unmutes, the second
    // amplifier call, while class 0 stays at gain 0 until 0xFFFF arrives. The repeated 0 changes
    // nothing and makes no further call. Class 2 does not follow the device and stays at 65536
    // throughout.
    const Step steps[] = {
        {0x8000, 0, 0, 5597}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0x10000, 0, 2, 0}, {0xFFFF, 0, 2, 65536},
    };
    for (const Step& st : steps) {
        EXPECT_EQ(Send(WODM_SETVOLUME, 0, st.volume), MMSYSERR_NOERROR);
        EXPECT_EQ(VolumeMuted.load(), st.muted) << st.volume;
        EXPECT_EQ(hw->amp_applies, st.applies) << st.volume;
        EXPECT_EQ(Stream(class0)->gain, st.gain0) << st.volume;
        EXPECT_EQ(Stream(class2)->gain, 65536) << st.volume;
    }
}

TEST_F(GainTest, StepsForRatesAndPlaybackRates) {
    auto reciprocal = [](DWORD rate) { return static_cast<DWORD>((uint64_t{1} << 32) / rate + 1); };
    struct Case {
        DWORD rate, playback, output;
        LONG step;
    };
    const Case cases[] = {
        {22050, 0x10000, 44100, 16384},
        {44100, 0x10000, 44100, 32768},
        {48000, 0x10000, 32000, 49152},
        {8000, 0x10000, 32000, 8192},
        {44100, 0x10000, 48000, 30105},
        {44100, 0x8000, 44100, 16384},
        {44100, 0, 44100, 1},  // a step of 0 would never move: the smallest step
        {44100, 1, 44100, 1},
        {1, 0x10000, 48000, 1},
        // Rate times playback rate of 2^32 and more: the formula's value, not a wrapped one.
        {65536, 0x10000, 44100, 48696},
        {96000, 0x10000, 44100, 71332},
        {48000, 0x20000, 8000, 393216},
        // Bounded so that the phase stays within 31 bits.
        {0xFFFFFFFF, 0xFFFFFFFF, 8000, kMaxStep},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StepFor(c.rate, c.playback, reciprocal(c.output)), c.step)
            << c.rate << " x " << c.playback << " into " << c.output;
    }
}

TEST_F(GainTest, PlaybackRateSetsTheStepAndAnOutputRateChangeMovesEveryStream) {
    const DWORD_PTR a = Open(Pcm(1, 16, 22050));
    const DWORD_PTR b = Open(Pcm(2, 8, 48000));
    EXPECT_EQ(Send(WODM_SETPLAYBACKRATE, a, 0x20000), MMSYSERR_NOERROR);
    DWORD rate = 0;
    EXPECT_EQ(Send(WODM_GETPLAYBACKRATE, a, reinterpret_cast<DWORD_PTR>(&rate)), MMSYSERR_NOERROR);
    EXPECT_EQ(rate, 0x20000u);
    // 22050 at double speed reads 44100 source frames a second, which is one per output frame. The
    // playback rate has to survive the output change below: 44100 / 32000 * 32768 is 45158.
    EXPECT_EQ(Stream(a)->step, 32768);
    hw->SetOutputRate(32000);
    EXPECT_EQ(Stream(a)->step, 45158);
    EXPECT_EQ(Stream(b)->step, 49152);
}

// A stream whose rates would give a step of 0 (a playback rate of 0 or 1, or a source
// rate far below the output rate) plays at the smallest step: it moves through its buffer,
// the buffer comes back and the output stops, however slowly.
TEST_F(GainTest, RatesWhoseStepWouldBeZeroStillReturnEveryHeader) {
    struct Case {
        const char* what;
        DWORD samples_per_sec;
        std::optional<DWORD> playback_rate;
    };
    const Case cases[] = {
        {"playback rate 0", 44100, 0u},
        {"playback rate 1", 44100, 1u},
        {"a 1 Hz stream", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        const DWORD_PTR s = Open(Pcm(1, 16, c.samples_per_sec));
        ASSERT_NE(s, 0u);
        if (c.playback_rate) {
            EXPECT_EQ(Send(WODM_SETPLAYBACKRATE, s, *c.playback_rate), MMSYSERR_NOERROR);
            DWORD rate = 0xFFFF;
            Send(WODM_GETPLAYBACKRATE, s, reinterpret_cast<DWORD_PTR>(&rate));
            EXPECT_EQ(rate, *c.playback_rate);  // kept as the client set it
        }
        EXPECT_EQ(Stream(s)->step, kMinStep);
        Buffer& b = AddBuffer(Samples16({1000}));
        ASSERT_EQ(Write(s, b), MMSYSERR_NOERROR);
        // One source frame and the step to the next take about 2 x 32768 output frames.
        EXPECT_LT(hw->PumpUntilStopped(), 100);
        EXPECT_FALSE(hw->Running());
        EXPECT_EQ(DoneOrder(), (std::vector<int>{0}));
        EXPECT_EQ(Send(WODM_CLOSE, s), MMSYSERR_NOERROR);
    }
}

TEST_F(GainTest, AnOutputRateChangeWaitsForTheMixerToLetGoOfTheStreams) {
    const DWORD_PTR s = Open(Pcm(1, 16, 22050));
    HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto holder = [&]() -> DWORD {
        EnterCriticalSection(&Hardware->deviceLock);
        // Signalled only once the lock is held, so the rate change below cannot get in ahead of
        // this thread.
        SetEvent(holding);
        Sleep(30);  // as a refill, or a close's delay, holds it
        LeaveCriticalSection(&Hardware->deviceLock);
        return 0;
    };
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<decltype(holder)*>(p))(); },
        &holder, 0, nullptr);
    WaitForSingleObject(holding, INFINITE);
    const auto before = ce::clock::Now();
    hw->SetOutputRate(22050);
    EXPECT_GE(ce::clock::Now() - before, std::chrono::milliseconds(30));
    EXPECT_EQ(Stream(s)->step, 32768);
    // The thread uses the lambda and the event handle on this stack, so it must have ended before
    // either goes away.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(holding);
}

}  // namespace
}  // namespace sonicbay_test
