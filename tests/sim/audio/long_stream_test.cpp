// A long looping stream through the DMA ring with everything a driver does to it meanwhile:
// refills that come on time, late (in the middle of the half that plays) or never, writes
// into the half that plays, master volume and rate changes over the codec link, the
// amplifier switched, the AC'97 clock stopped and restarted, and the DMA and AC'97
// registers read at odd moments. What reached the line and speaker
// outputs (each frame with its time), when each end of a half was signalled, every
// register value read and the DMA's record of each transfer are condensed into one digest
// per kind and compared with the digests the model gave when it moved one burst at a time,
// so a model that works in larger steps has to give exactly the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "pellora_dma.h"
#include "sim/audio/audio_output.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/board/board_map.h"
#include "sim/board/pxa27x_dma_registers.h"
#include "tests/sim/audio/audio_fixture.h"

namespace audio_test {
namespace {

namespace ac97 = sim::pxa27x::ac97;
namespace dma = sim::pxa27x::dma;

// FNV-1a over 64-bit words.
struct Digest {
    uint64_t value = 0xcbf29ce484222325ull;
    uint64_t count = 0;
    void Add(uint64_t word) {
        for (int i = 0; i < 8; ++i) {
            value ^= (word >> (8 * i)) & 0xFF;
            value *= 0x100000001b3ull;
        }
        ++count;
    }
};

// A small deterministic generator for the scenario's choices.
struct Lcg {
    uint64_t state;
    uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t In(uint32_t low, uint32_t high) { return low + Next() % (high - low + 1); }
};

void FillHalf(BYTE* half, uint32_t seed) {
    Lcg g{seed};
    for (DWORD i = 0; i < kHalfFrames; ++i) {
        const uint32_t frame = g.Next();
        std::memcpy(half + 4 * i, &frame, 4);
    }
}

class LongStreamTest : public AudioBoardTest {
  protected:
    ULONG DmaRegister(uint32_t offset) { return READ_REGISTER_ULONG(dma_ + offset / 4); }

    // A codec write that waits for command done on the clock rather than in a spin: a
    // spin's reads of the timer interleave with the threads it wakes as the host schedules
    // them, which would make the run differ from one time to the next.
    void WriteCodec(uint32_t reg, uint16_t value) {
        ASSERT_FALSE(Ac97(ac97::kCAR) & ac97::kCarAccessInProgress);
        SetAc97(ac97::kGSR, ac97::kGsrCommandDone);
        SetAc97(ac97::kPrimaryAudioSlots + 2 * reg, value);
        clock.RunFor(30us);
        ASSERT_TRUE(Ac97(ac97::kGSR) & ac97::kGsrCommandDone);
    }

    // Device time since the channel started: the codec's bring-up busy-waits, and how
    // long it takes depends on the host's scheduling of the threads the board starts.
    uint64_t Since(Nanos t) const { return static_cast<uint64_t>((t - started_).count()); }

    volatile ULONG* dma_ = nullptr;
    Nanos started_{};
};

// Exact digests need a run that takes turns: free running (the ThreadSanitizer preset) lets
// the refills race the transfer on the host, as they would on hardware.
TEST_F(LongStreamTest, OutputsSignalsAndRegistersMatchTheBurstByBurstModel) {
    if (!ce::clock::DefaultSchedule().Turns())
        GTEST_SKIP() << "compares exact outputs, which only a run that takes turns gives";
    ASSERT_TRUE(BringUpCodec(44100));
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = static_cast<LONGLONG>(sim::board::kDmaBase);
    dma_ = static_cast<volatile ULONG*>(MmMapIoSpace(pa, sim::board::kDmaBytes, FALSE));
    ASSERT_NE(dma_, nullptr);
    Ring ring = MakeRing();
    FillHalf(ring.Half(0), 1);
    FillHalf(ring.Half(1), 2);
    OpenDma();

    std::mutex lock;
    Digest signals, registers;
    auto note = [&](Digest& d, uint64_t a, uint64_t b) {
        std::lock_guard guard(lock);
        d.Add(a);
        d.Add(b);
    };
    std::atomic<bool> stop{false};
    PlatformThread refiller([&] {
        Lcg g{7};
        for (int k = 0;; ++k) {
            WaitForSingleObject(channel_event, INFINITE);
            if (stop) return;
            note(signals, Since(clock.Now()), k);
            note(registers, DmaRegister(dma::kDSADR0 + dma::kChannelStride * channel),
                 DmaRegister(dma::kDCSR0 + 4 * channel));
            const uint32_t choice = g.In(0, 99);
            if (choice < 8) continue;  // never refilled: the half plays again as it was
            if (choice < 20) Sleep(g.In(5, 45));  // late: lands inside a later half
            FillHalf(ring.Half(k % 2), 100 + k);
        }
    });
    ASSERT_EQ(XllpDmacCfgChannelDescTransfer(dmac, ring.descriptor_physical[0], channel, 12),
              PELLORA_DMA_OK);
    SetAc97(ac97::kPOSR, ac97::kPosrFifoError);
    started_ = clock.Now();
    ASSERT_EQ(XllpDmacStartTransfer(dmac, channel), PELLORA_DMA_OK);

    Lcg g{11};
    const Nanos end = clock.Now() + 12s;
    while (clock.Now() < end) {
        clock.RunFor(Nanos(g.In(50'000, 9'000'000)));
        const Nanos now = clock.Now();
        const uint32_t action = g.In(0, 99);
        if (action < 30) {
            const uint32_t base = dma::kDDADR0 + dma::kChannelStride * channel;
            note(registers, DmaRegister(base + 4), DmaRegister(base + 12));
            note(registers, DmaRegister(base), DmaRegister(dma::kDINT));
        } else if (action < 40) {
            note(registers, Ac97(ac97::kPOSR), Ac97(ac97::kGSR));
            SetAc97(ac97::kPOSR, ac97::kPosrFifoError);
        } else if (action < 50) {
            // A write into the half the channel reads from now.
            const ULONG source = DmaRegister(dma::kDSADR0 + dma::kChannelStride * channel);
            const uint32_t offset = source - ring.buffer_physical;
            if (offset < 2 * kHalfBytes) {
                const uint32_t at = (offset + 4 * g.In(0, 600)) % (2 * kHalfBytes) & ~3u;
                const uint32_t frame = g.Next();
                std::memcpy(ring.buffer + at, &frame, 4);
            }
        } else if (action < 58) {
            WriteCodec(0x02, static_cast<uint16_t>(g.In(0, 0x3F) << 8 | g.In(0, 0x3F)));
        } else if (action < 64) {
            SetAmplifier(g.In(0, 3) != 0);
        } else if (action < 66) {
            SetClock(false);
            clock.RunFor(Nanos(g.In(100'000, 3'000'000)));
            SetClock(true);
        } else if (action < 68) {
            static constexpr uint16_t kRates[] = {44100, 32000, 48000, 22050};
            WriteCodec(0x2C, kRates[g.In(0, 3)]);
        } else if (action < 80) {
            note(registers, board->LineOutput().FrameCount(), Since(now));
        }
    }
    ASSERT_EQ(XllpDmacStopTransfer(dmac, channel), PELLORA_DMA_OK);
    stop = true;
    SetEvent(channel_event);

    Digest line, speaker, transfers, changes;
    for (const auto& f : board->LineOutput().Frames())
        line.Add(Since(f.time) ^ uint64_t{static_cast<uint16_t>(f.left)} << 32 ^
                 uint64_t{static_cast<uint16_t>(f.right)} << 48);
    for (const auto& f : board->SpeakerOutput().Frames())
        speaker.Add(Since(f.time) ^ uint64_t{static_cast<uint16_t>(f.left)} << 32 ^
                    uint64_t{static_cast<uint16_t>(f.right)} << 48);
    for (const auto& t : board->Dma().Transfers()) {
        transfers.Add(Since(t.started));
        transfers.Add(Since(t.ended));
        transfers.Add(t.source | uint64_t{t.late_refill} << 32 | uint64_t{t.repeat} << 33);
    }
    for (const auto& r : board->Dma().Runs()) {
        transfers.Add(r.frames);
        transfers.Add(r.descriptors | uint64_t{r.underruns} << 32);
        transfers.Add(r.repeats | uint64_t{r.fifo_errors} << 32);
    }
    for (const auto& c : board->Ac97().SpeakerChanges())
        if (c.time >= started_) changes.Add(Since(c.time) ^ uint64_t{c.on} << 63);

    auto text = [](const Digest& d) {
        char out[40];
        std::snprintf(out, sizeof out, "%llu/%016llx", static_cast<unsigned long long>(d.count),
                      static_cast<unsigned long long>(d.value));
        return std::string(out);
    };
    std::lock_guard guard(lock);
    EXPECT_EQ(text(line), "427296/a48cadc96943aa0d");
    EXPECT_EQ(text(speaker), "427296/7ac13cc665477baa");
    EXPECT_EQ(text(signals), "832/4a928dc7d9d8093d");
    EXPECT_EQ(text(registers), "5340/b71eea813a54d4d7");
    EXPECT_EQ(text(transfers), "1254/1c6ba82ce659b5cd");
    EXPECT_EQ(text(changes), "125/11e28c4159062350");
}

}  // namespace
}  // namespace audio_test
