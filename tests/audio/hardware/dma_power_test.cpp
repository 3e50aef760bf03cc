// The DMA ring and the power sequences on the board: priming, refills and the stop after
// two empty halves from the DMA controller's runs and transfers; the codec's programming
// at reset and its power-down from the write log; a suspend and resume through the power
// manager in the middle of playback.
#include "ce/power.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/board/board_map.h"
#include "tests/audio/hardware/sonicbay_fixture.h"

namespace sonicbay_test {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint16_t>>;

class DmaPowerTest : public SonicBayTest {
  protected:
    Pairs Writes() {
        Pairs out;
        for (const auto& w : CodecWrites()) out.emplace_back(w.reg, w.value);
        return out;
    }
    void SetRate(DWORD rate) { ASSERT_TRUE(Ioctl(kSetRate, &rate, sizeof rate, nullptr, 0)); }
};

// The reset's programming, with the rate of "OutSamplingRate" (32000).
const Pairs kReset = {{0x26, 0x0000}, {0x46, 0x8E4C}, {0x46, 0x8E34}, {0x46, 0x8E29},
                      {0x46, 0x8E1B}, {0x46, 0x8E0A}, {0x3C, 0xD801}, {0x44, 0x0000},
                      {0x3E, 0xFFFF}, {0x3E, 0xFFFF}, {0x1C, 0x5B55}, {0x2A, 0x0011},
                      {0x2C, 32000},  {0x22, 0xC000}, {0x0C, 0xA808}};
// The last write (0x3C = 0xBFFF) is not waited for: the AC-link is shut off right after it,
// before the frame that would carry it.
const Pairs kPowerDown = {{0x3E, 0xFFFF}, {0x26, 0x4F00}, {0x3C, 0xBDFF}};

TEST_F(DmaPowerTest, NothingStartsWithoutDataAndAShortBufferStopsAfterTwoEmptyHalves) {
    ASSERT_TRUE(Boot());
    DWORD_PTR s = Open(Pcm(2, 16, 32000));
    EXPECT_EQ(Send(WODM_RESTART, s), MMSYSERR_NOERROR);
    Queue(s, {});
    RunFor(100ms);
    EXPECT_TRUE(board->Dma().Runs().empty());

    // 1000 bytes: 250 frames in half 0, the rest of the ring silent.
    std::vector<int16_t> samples;
    for (int i = 0; i < 500; ++i) samples.push_back(static_cast<int16_t>(1000 + i * 20));
    Queue(s, Samples16(samples));
    RunFor(200ms);
    const auto runs = board->Dma().Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].ended, ce::kernel::kNever);
    EXPECT_EQ(runs[0].descriptors, 1u);  // stopped while the silent half 1 played
    EXPECT_EQ(runs[0].underruns, 0u);
    const auto frames = board->LineOutput().Frames();
    ASSERT_GE(frames.size(), 1024u);
    // The renderer starts from silence at its opening phase, so the data comes a frame or
    // two into the half; everything after it is silence.
    int data_frames = 0;
    for (size_t i = 0; i < 1024; ++i) {
        if (i > 260) {
            ASSERT_EQ(frames[i].left, 0) << "frame " << i;
        }
        data_frames += frames[i].left != 0;
    }
    EXPECT_NEAR(data_frames, 250, 2);
    Close(s);
}

TEST_F(DmaPowerTest, HalvesAlternateAtTheOutputRateWithoutUnderrunAndAStartWhileRunningWritesTheRate) {
    ASSERT_TRUE(Boot());
    SetRate(48000);
    DWORD_PTR s = Open(Pcm(2, 16, 44100));
    // A ramp, so that no half repeats the bytes of the one before.
    std::vector<int16_t> ramp;
    for (int i = 0; i < 2 * 4410; ++i) ramp.push_back(static_cast<int16_t>(i));
    for (int i = 0; i < 10; ++i) Queue(s, Samples16(ramp));
    RunFor(20ms);
    ClearCodecWrites();
    Queue(s, Samples16(ramp));
    EXPECT_EQ(Writes(), (Pairs{{0x2C, 48000}}));
    RunFor(2s);
    EXPECT_EQ(DoneCount(), 11);
    const auto runs = board->Dma().Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].underruns, 0u);
    EXPECT_EQ(runs[0].repeats, 0u);
    const auto transfers = board->Dma().Transfers();
    ASSERT_GT(transfers.size(), 40u);
    for (size_t i = 1; i + 1 < transfers.size(); ++i) {
        EXPECT_NE(transfers[i].source, transfers[i - 1].source);
        const auto lasted = transfers[i].ended - transfers[i].started;
        EXPECT_NEAR(std::chrono::duration<double>(lasted).count(), 1024.0 / 48000, 1e-4);
    }
    Close(s);
}

TEST_F(DmaPowerTest, ResetProgramsTheCodecAndSuspendPowersItDownAndUpAgain) {
    ArmBeforeBoot([this] { ClearCodecWrites(); });
    ASSERT_TRUE(Boot());
    EXPECT_EQ(Writes(), kReset);

    ClearCodecWrites();
    bool clock_off_while_asleep = false;
    ce::power::SetTransitionListener([&](ce::power::Transition t) {
        if (t == ce::power::Transition::kSuspending)
            clock_off_while_asleep = (board->ClockManager().Read32(0x04) & (1u << 2)) == 0;
    });
    ce::power::Suspend();
    ce::power::SetTransitionListener({});
    EXPECT_TRUE(clock_off_while_asleep);
    Pairs expected = kPowerDown;
    expected.insert(expected.end(), kReset.begin(), kReset.end());
    expected.insert(expected.end(), {{0x02, 0x8080}, {0x3E, 0xFFFF}});  // the path as it was: off
    EXPECT_EQ(Writes(), expected);
    EXPECT_TRUE(board->Ac97().CodecReady());
}

TEST_F(DmaPowerTest, PowerDownWhoseFirstWriteFailsLeavesTheLinkUp) {
    ASSERT_TRUE(Boot());
    ClearCodecWrites();
    board->Ac97().SetFault(sim::audio::CodecFault::kNoCommandDone, 1);
    ce::power::Suspend();
    // Nothing after the failed write of 0x3E; the reset at resume programs the codec again.
    const Pairs writes = Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), (std::pair<uint32_t, uint16_t>{0x26, 0x0000}));
}

TEST_F(DmaPowerTest, PlaybackGoesOnAfterASuspendInTheMiddle) {
    ASSERT_TRUE(Boot());
    DWORD_PTR s = Open(Pcm(2, 16, 32000));
    // Never 0, so that silence between the runs is told apart from the data.
    std::vector<int16_t> samples;
    for (int i = 0; i < 2 * 32000; ++i) samples.push_back(static_cast<int16_t>(1000 + (i / 2) % 500));
    for (int part = 0; part < 4; ++part)
        Queue(s, Samples16(std::vector<int16_t>(samples.begin() + part * 16000,
                                              samples.begin() + (part + 1) * 16000)));
    RunFor(300ms);
    const int done_before = DoneCount();
    ce::power::Suspend();
    EXPECT_TRUE(RunUntil([&] { return DoneCount() == 4; }, 3s)) << DoneCount();
    EXPECT_LT(done_before, 4);
    RunFor(200ms);
    EXPECT_EQ(board->Dma().Runs().size(), 2u);  // the run that the suspend stopped, and its restart
    for (const auto& run : board->Dma().Runs()) EXPECT_EQ(run.underruns, 0u);
    // What was mixed into the ring and had not played when the power went (at most its two
    // halves) is gone; everything after it plays on after the resume.
    size_t heard = 0;
    for (const auto& f : board->LineOutput().Frames()) heard += f.left != 0;
    EXPECT_LE(heard, samples.size() / 2 + 2);
    EXPECT_GE(heard + 2 * 1024, samples.size() / 2);
    Close(s);
}

}  // namespace
}  // namespace sonicbay_test
