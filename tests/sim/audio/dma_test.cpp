// The driver's two-descriptor ring built by hand in common-buffer memory and run through
// Pellora_DMA: halves alternate at the codec's rate, "DMA_CHANNEL_n" comes once per half
// at its exact time, and a refill that comes late is counted and heard stale.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "pellora_dma.h"
#include "sim/audio/audio_output.h"
#include "sim/audio/frame_clock.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/board/pxa27x_dma_registers.h"
#include "tests/sim/audio/audio_fixture.h"

namespace audio_test {
namespace {

namespace ac97 = sim::pxa27x::ac97;
namespace dma = sim::pxa27x::dma;

// Fill k of the ring: frame i holds left = k * 1024 + i, right = its negation.
uint32_t FillFrame(int k, int i) {
    const auto left = static_cast<uint16_t>(k * kHalfFrames + i);
    const auto right = static_cast<uint16_t>(-static_cast<int16_t>(left));
    return left | uint32_t{right} << 16;
}

void Fill(BYTE* half, int k) {
    for (int i = 0; i < static_cast<int>(kHalfFrames); ++i) {
        const uint32_t frame = FillFrame(k, i);
        std::memcpy(half + 4 * i, &frame, 4);
    }
}

class RingTest : public AudioBoardTest {
  protected:
    // What the refill thread does for each fill it would write.
    struct Refill {
        int fill = -1;           // which fill (-1: none)
        DWORD delay_ms = 0;      // write it this much after the signal
        bool skip = false;       // do not write it at all
    };

    // Runs the ring for `halves` halves at `rate_hz`; the refill thread writes fill k + 2
    // into the half that has just ended at the k-th signal. `wait` lets time pass.
    void RunRing(uint32_t rate_hz, int halves, Refill special,
                 const std::function<void(Nanos)>& wait) {
        ASSERT_TRUE(BringUpCodec(rate_hz));
        ring = MakeRing();
        Fill(ring.Half(0), 0);
        Fill(ring.Half(1), 1);
        OpenDma();
        std::atomic<bool> stop{false};
        PlatformThread refiller([&] {
            for (int k = 0;; ++k) {
                WaitForSingleObject(channel_event, INFINITE);
                if (stop) return;
                {
                    std::lock_guard guard(lock);
                    signals.push_back(clock.Now());
                }
                const int fill = k + 2;
                if (fill == special.fill && special.skip) continue;
                if (fill == special.fill) Sleep(special.delay_ms);
                Fill(ring.Half(k % 2), fill);
            }
        });
        ASSERT_EQ(XllpDmacCfgChannelDescTransfer(dmac, ring.descriptor_physical[0], channel, 12),
                  PELLORA_DMA_OK);
        SetAc97(ac97::kPOSR, ac97::kPosrFifoError);
        started = clock.Now();
        ASSERT_EQ(XllpDmacStartTransfer(dmac, channel), PELLORA_DMA_OK);
        const sim::audio::FrameClock frames{started, rate_hz};
        wait(frames.Time(uint64_t{kHalfFrames} * halves) + 1us - started);
        ASSERT_EQ(XllpDmacStopTransfer(dmac, channel), PELLORA_DMA_OK);
        stop = true;
        SetEvent(channel_event);
    }

    std::vector<Nanos> Signals() {
        std::lock_guard guard(lock);
        return signals;
    }

    Ring ring;
    Nanos started{};
    std::mutex lock;
    std::vector<Nanos> signals;
};

class RingRateTest : public RingTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RingRateTest, HalvesAlternateAtTheRateWithOneSignalEachAtItsExactTime) {
    const uint32_t rate = GetParam();
    constexpr int kHalves = 6;
    RunRing(rate, kHalves, {}, [&](Nanos d) { clock.RunFor(d); });
    const sim::audio::FrameClock frames{started, rate};

    const auto transfers = board->Dma().Transfers();
    ASSERT_EQ(transfers.size(), size_t{kHalves});
    for (int k = 0; k < kHalves; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(transfers[k].descriptor, ring.descriptor_physical[k % 2]);
        EXPECT_EQ(transfers[k].source, ring.buffer_physical + (k % 2) * kHalfBytes);
        EXPECT_EQ(transfers[k].bytes, kHalfBytes);
        EXPECT_EQ(transfers[k].started, frames.Time(uint64_t{kHalfFrames} * k));
        EXPECT_EQ(transfers[k].ended, frames.Time(uint64_t{kHalfFrames} * (k + 1)));
    }
    const auto signals = Signals();
    ASSERT_EQ(signals.size(), size_t{kHalves});
    for (int k = 0; k < kHalves; ++k)
        EXPECT_EQ(signals[k], frames.Time(uint64_t{kHalfFrames} * (k + 1))) << k;

    const auto played = board->LineOutput().Frames();
    ASSERT_GE(played.size(), size_t{kHalves} * kHalfFrames);
    for (size_t n = 0; n < size_t{kHalves} * kHalfFrames; ++n) {
        const uint32_t expected = FillFrame(static_cast<int>(n / kHalfFrames), n % kHalfFrames);
        ASSERT_EQ(played[n].time, frames.Time(n)) << n;
        ASSERT_EQ(static_cast<uint16_t>(played[n].left), expected & 0xFFFF) << n;
        ASSERT_EQ(static_cast<uint16_t>(played[n].right), expected >> 16) << n;
    }
    const auto runs = board->Dma().Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].descriptors, unsigned{kHalves});
    EXPECT_EQ(runs[0].underruns, 0u);
    EXPECT_EQ(runs[0].repeats, 0u);
    EXPECT_EQ(runs[0].fifo_errors, 1u);  // stopped with the link running
    EXPECT_GE(runs[0].frames, uint64_t{kHalves} * kHalfFrames);
}

INSTANTIATE_TEST_SUITE_P(Rates, RingRateTest, ::testing::Values(32000u, 44100u, 48000u));

// A thread that busy-waits on OSCR0 through many ends of halves does not hold them up:
// each half still ends, and is signalled and refilled, at its own time.
TEST_F(RingTest, ASpinningThreadDoesNotDelayTheRing) {
    RunRing(48000, 8, {}, [&](Nanos d) {
        DelayMilli(static_cast<unsigned>(d / 1ms) + 1);
    });
    const sim::audio::FrameClock frames{started, 48000};
    const auto signals = Signals();
    ASSERT_EQ(signals.size(), 8u);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(signals[k], frames.Time(uint64_t{kHalfFrames} * (k + 1)));
    const auto runs = board->Dma().Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].underruns, 0u);
    EXPECT_EQ(runs[0].repeats, 0u);
}

struct LateCase {
    const char* what;
    int fill;
    DWORD delay_ms;
    bool skip;
    unsigned underruns, repeats;
    int stale_frames;  // frames of transfer 4 that still held fill 2
};

class LateRefillTest : public RingTest, public ::testing::WithParamInterface<LateCase> {};

// At 32000 Hz a half lasts 32 ms. Fill 4 is written into half 0 at the third signal (the
// end of transfer 2) and is due before transfer 4 begins, 32 ms later.
TEST_P(LateRefillTest, IsCountedAndWhatPlayedBeforeItIsStale) {
    const LateCase& c = GetParam();
    RunRing(32000, 6, {c.fill, c.delay_ms, c.skip}, [&](Nanos d) { clock.RunFor(d); });
    const auto runs = board->Dma().Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].underruns, c.underruns);
    EXPECT_EQ(runs[0].repeats, c.repeats);
    const auto transfers = board->Dma().Transfers();
    ASSERT_EQ(transfers.size(), 6u);
    EXPECT_EQ(transfers[4].late_refill, c.underruns == 1);
    EXPECT_EQ(transfers[4].repeat, c.repeats == 1);

    const auto played = board->LineOutput().Frames();
    ASSERT_GE(played.size(), 5 * kHalfFrames);
    auto holds = [&](int i, int fill) {
        return static_cast<uint16_t>(played[4 * kHalfFrames + i].left) ==
               (FillFrame(fill, i) & 0xFFFF);
    };
    for (int i = 0; i < c.stale_frames; ++i) ASSERT_TRUE(holds(i, 2)) << i;
    // The burst due at the moment of the write may go either way.
    for (int i = c.stale_frames + 8; i < static_cast<int>(kHalfFrames); ++i)
        ASSERT_TRUE(holds(i, 4)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Refills, LateRefillTest,
    ::testing::Values(LateCase{"WrittenEightMsIntoItsTransfer", 4, 40, false, 1, 0, 256},
                      LateCase{"NeverWritten", 4, 0, true, 0, 1, static_cast<int>(kHalfFrames)}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.what); });

TEST_F(RingTest, NoFrameMovesAndNoHalfEndsWhileTheAc97ClockIsOff) {
    RunRing(32000, 4, {}, [&](Nanos d) {
        clock.RunFor(d / 4);
        SetClock(false);
        const size_t frames = board->LineOutput().FrameCount();
        clock.RunFor(100ms);
        EXPECT_EQ(board->LineOutput().FrameCount(), frames);
        EXPECT_EQ(Signals().size(), 1u);
        SetClock(true);
        clock.RunFor(d - d / 4);
    });
    EXPECT_EQ(Signals().size(), 4u);
    EXPECT_EQ(board->Dma().Runs()[0].underruns, 0u);
}

TEST_F(RingTest, ADescriptorOrBufferOutsideMemoryIsABusErrorAndStopsTheChannel) {
    ASSERT_TRUE(BringUpCodec(48000));
    OpenDma();
    DWORD descriptor_physical = 0;
    BYTE* descriptor = CommonBuffer(32, &descriptor_physical);
    struct Case {
        const char* what;
        DWORD first;   // where the chain starts
        DWORD source;  // the descriptor's source
    };
    const Case cases[] = {
        {"descriptor outside memory", 0x12345670, 0},
        {"source outside memory", descriptor_physical, 0x12345000},
    };
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = sim::board::kDmaBase;
    auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(pa, sim::board::kDmaBytes, FALSE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteDescriptor(descriptor, descriptor_physical, c.source, kPcdrPhysical, kDcmdRing);
        ASSERT_EQ(XllpDmacCfgChannelDescTransfer(dmac, c.first, channel, 12), PELLORA_DMA_OK);
        ASSERT_EQ(XllpDmacStartTransfer(dmac, channel), PELLORA_DMA_OK);
        clock.RunFor(10ms);
        const ULONG dcsr = READ_REGISTER_ULONG(regs + dma::DcsrOffset(channel) / 4);
        EXPECT_TRUE(dcsr & dma::kDcsrStopState);
        EXPECT_FALSE(dcsr & dma::kDcsrRun);
        EXPECT_EQ(WaitForSingleObject(channel_event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_NE(board->Dma().Runs().back().ended, ce::kernel::kNever);
    }
    MmUnmapIoSpace(const_cast<ULONG*>(regs), sim::board::kDmaBytes);
}

TEST_F(RingTest, LibraryCallsCheckTheirArguments) {
    OpenDma();
    EXPECT_EQ(GdeDmacInit(), dmac);  // the same controller
    DWORD other = 0;
    EXPECT_EQ(GdeDmacAllocChannel(nullptr, 0), PELLORA_DMA_INVALID_ARGUMENT);
    EXPECT_EQ(GdeDmacAllocChannel(&other, 4), PELLORA_DMA_INVALID_ARGUMENT);
    HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
    struct Case {
        const char* what;
        HANDLE dmac;
        DWORD descriptor, channel, request;
        DWORD result;
    };
    const Case cases[] = {
        {"not a handle", bogus, 0xA2000000, channel, 12, PELLORA_DMA_INVALID_HANDLE},
        {"channel not allocated", dmac, 0xA2000000, 31, 12, PELLORA_DMA_INVALID_ARGUMENT},
        {"channel out of range", dmac, 0xA2000000, 32, 12, PELLORA_DMA_INVALID_ARGUMENT},
        {"misaligned descriptor", dmac, 0xA2000008, channel, 12, PELLORA_DMA_INVALID_ARGUMENT},
        {"no such request line", dmac, 0xA2000000, channel, 75, PELLORA_DMA_INVALID_ARGUMENT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XllpDmacCfgChannelDescTransfer(c.dmac, c.descriptor, c.channel, c.request),
                  c.result)
            << c.what;
    EXPECT_EQ(XllpDmacStartTransfer(bogus, channel), PELLORA_DMA_INVALID_HANDLE);
    EXPECT_EQ(XllpDmacStopTransfer(dmac, 31), PELLORA_DMA_INVALID_ARGUMENT);
    // 31 more channels, from the priority asked down to the lowest; then none is left.
    std::vector<DWORD> taken;
    for (int i = 0; i < 31; ++i) {
        ASSERT_EQ(GdeDmacAllocChannel(&other, 0), PELLORA_DMA_OK) << i;
        taken.push_back(other);
    }
    EXPECT_EQ(taken[0], 1u);
    EXPECT_EQ(taken[3], 16u);  // priority 0 owns channels 0-3 and 16-19
    EXPECT_EQ(taken[7], 4u);
    EXPECT_EQ(GdeDmacAllocChannel(&other, 0), PELLORA_DMA_NO_CHANNEL);
}

}  // namespace
}  // namespace audio_test
