// The mixer against a plain transcription of the mixing steps: random streams of the
// four formats at random rates, playback rates, gains and over-gains, their data cut into
// random headers (odd lengths and empty ones among them), mixed in ranges of random
// lengths, with steps changed between ranges. Every output byte and every stream's
// position must agree.
#include <random>

#include "audio/reference_mixer.h"
#include "audio/wave/renderers_wide.h"
#include "ce/kernel.h"
#include "wave_fixture.h"

namespace sonicbay_test {
namespace {

using namespace sonicbay;

// Both ways of rendering where the machine has both: the wide one and the plain steps.
class RendererExactTest : public WaveTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The parameter picks the renderer: true for the wide one, false for the plain steps. Off
    // x86_64 the true case is skipped, so the plain steps run once instead of twice.
    void SetUp() override {
#if defined(__x86_64__)
        render::AllowWideVectors(GetParam());
#else
        if (GetParam()) GTEST_SKIP() << "the plain steps are the only renderer here";
#endif
        WaveTest::SetUp();
    }
    // The switch outlives the fixture, so it is put back to true; otherwise a Plain case would
    // leave later tests in the same process without the wide renderer.
    void TearDown() override {
#if defined(__x86_64__)
        render::AllowWideVectors(true);
#endif
        WaveTest::TearDown();
    }
};

TEST_P(RendererExactTest, TheMixerIsTheStepsOnRandomStreams) {
    // A fixed seed gives the Wide and the Plain case the same streams. Each pick() advances the
    // one generator, so adding or moving a draw changes every case after it.
    std::mt19937 random(20240611);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(random);
    };
    // The index bounds in the pick() calls, 0 to 9 here and 0 to 4 for the output rates, are
    // written by hand and must follow the sizes of these tables.
    const DWORD kRates[] = {8000, 11025, 22050, 32000, 44100, 48000, 96000, 7, 12345, 191999};
    const DWORD kOutputRates[] = {8000, 22050, 32000, 44100, 48000};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        output_rate = kOutputRates[pick(0, 4)];
        Restart();
        // 16 leaves the level unchanged, so 8 to 40 runs from half to two and a half times. One
        // round in four takes -65535 to 65535; the cast before the subtraction keeps it signed.
        hw->device().overGain = pick(0, 3) == 0 ? static_cast<LONG>(pick(0, 131070)) - 65535
                                                : static_cast<LONG>(pick(8, 40));

        std::vector<ReferenceStream> refs;
        std::vector<DWORD_PTR> handles;
        const int streams = static_cast<int>(pick(1, 4));
        for (int i = 0; i < streams; ++i) {
            const WORD channels = static_cast<WORD>(pick(1, 2));
            const WORD bits = pick(0, 1) ? 16 : 8;
            const DWORD_PTR s = Open(Pcm(channels, bits, kRates[pick(0, 9)]));
            ASSERT_NE(s, 0u);
            Send(WODM_PAUSE, s);
            Send(WODM_SETVOLUME, s, pick(0, 0xFFFF));
            if (pick(0, 2) == 0) Send(WODM_SETPLAYBACKRATE, s, pick(0, 0x30000));
            ReferenceStream ref{channels, bits, {}};
            const int headers = static_cast<int>(pick(1, 6));
            for (int h = 0; h < headers; ++h) {
                // Lengths are not rounded to whole frames: 5 bytes of 16-bit stereo are one frame
                // of 4 bytes and the first byte of the next.
                std::vector<uint8_t> data(pick(0, 3) == 0 ? pick(0, 5) : pick(1, 9000));
                // Full-scale noise, with runs of the extremes to reach saturation.
                for (auto& b : data) b = pick(0, 7) == 0 ? (pick(0, 1) ? 0xFF : 0x00) : pick(0, 255);
                ref.headers.push_back(data);
                ASSERT_EQ(Write(s, AddBuffer(data)), MMSYSERR_NOERROR);
            }
            refs.push_back(ref);
            handles.push_back(s);
        }
        // Streams are held until all their headers are queued, so they all start in the first
        // range.
        for (DWORD_PTR s : handles) Stream(s)->running = 1;

        for (int range = 0; range < 12; ++range) {
            if (pick(0, 5) == 0) {
                const size_t i = pick(0, static_cast<uint32_t>(handles.size() - 1));
                Send(WODM_SETPLAYBACKRATE, handles[i], pick(1, 0x28000));
            }
            if (pick(0, 7) == 0) hw->SetOutputRate(kOutputRates[pick(0, 4)]);
            // One range in six has 0 to 3 frames; with 0, both sides must report nothing mixed.
            const size_t frames = pick(0, 5) == 0 ? pick(0, 3) : pick(1, 2500);
            std::vector<int16_t> expected(2 * frames, 0x1234), got(2 * frames, 0x1234);
            size_t mixed = 0;
            for (size_t i = 0; i < refs.size(); ++i) {
                const OutputStream& st = *Stream(handles[i]);
                // Step and gains are read from the stream itself, so their derivation from rates
                // and volumes is not tested here. The maximum keeps the furthest reach: after a
                // stream filling 100 frames, one filling 40 leaves mixed at 100.
                mixed = std::max(mixed, refs[i].Fill(expected.data(), frames, mixed, st.step,
                                                        st.gain, st.overGain));
            }
            EnterCriticalSection(&Hardware->deviceLock);
            BYTE* start = reinterpret_cast<BYTE*>(got.data());
            BYTE* last = hw->device().MixAll(start, start + 4 * frames);
            LeaveCriticalSection(&Hardware->deviceLock);
            ASSERT_EQ(static_cast<size_t>(last - start), 4 * mixed) << "range " << range;
            for (size_t n = 0; n < 2 * mixed; ++n)
                ASSERT_EQ(got[n], expected[n]) << "range " << range << " sample " << n;
            // Position carries over into the next range, so it is compared after each one; a drift
            // then shows up in the range where it began.
            for (size_t i = 0; i < refs.size(); ++i) {
                const OutputStream& st = *Stream(handles[i]);
                ASSERT_EQ(st.bytesConsumed, refs[i].consumed) << "stream " << i;
                ASSERT_EQ(st.phase, refs[i].phase) << "stream " << i;
                ASSERT_EQ(st.curLeft, refs[i].cur_l) << "stream " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Renderers, RendererExactTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Wide" : "Plain"; });

}  // namespace
}  // namespace sonicbay_test
