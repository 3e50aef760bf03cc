// Streams opening, changing volume and closing while another stream plays at 48000 Hz,
// measured with the DMA controller: a half lasts 21.3 ms, and each refill must come
// before the other half has played.
#include "sim/audio/pxa27x_dma.h"
#include "tests/audio/hardware/sonicbay_fixture.h"

namespace sonicbay_test {
namespace {

class UnderrunTest : public SonicBayTest, public testing::WithParamInterface<bool> {};

TEST_P(UnderrunTest, OpeningAdjustingAndClosingAnotherStreamLeavesAPlayingStreamWhole) {
    const bool unprepared = GetParam();
    ASSERT_TRUE(Boot());
    DWORD rate = 48000;
    ASSERT_TRUE(Ioctl(kSetRate, &rate, sizeof rate, nullptr, 0));
    DWORD_PTR playing = Open(Pcm(2, 16, 48000));
    // A ramp, so that a half played twice shows as a repeat.
    std::vector<int16_t> ramp;
    for (int i = 0; i < 2 * 48000; ++i) ramp.push_back(static_cast<int16_t>(i % 30000));
    Buffer& queued = Queue(playing, Samples16(ramp));
    RunFor(100ms);
    if (unprepared) {
        // The client's count of prepared headers falls to 0 while its buffer still plays:
        // every close now takes the amplifier's 50 ms delay.
        Send(WODM_UNPREPARE, playing, reinterpret_cast<DWORD_PTR>(&queued.header), sizeof queued.header);
    }
    for (int round = 0; round < 3; ++round) {
        DWORD_PTR other = Open(Pcm(1, 16, 22050));
        EXPECT_EQ(Send(WODM_SETVOLUME, other, 0x8000), MMSYSERR_NOERROR);
        RunFor(30ms);
        EXPECT_EQ(Close(other), MMSYSERR_NOERROR);
        RunFor(30ms);
    }
    RunFor(1s);
    const auto runs = board->Dma().Runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0].underruns, 0u);
    EXPECT_EQ(runs[0].repeats, 0u);
    Close(playing);
}

INSTANTIATE_TEST_SUITE_P(PreparedHeaders, UnderrunTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "NoneLeft" : "Some"; });

}  // namespace
}  // namespace sonicbay_test
