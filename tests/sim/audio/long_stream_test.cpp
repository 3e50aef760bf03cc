// A long looping stream through the DMA ring with everything a driver does to it meanwhile:
// refills that come on time, late (in the middle of the half that plays) or never, writes
// into the half that plays, master volume and rate changes over the codec link, the
// amplifier switched, the AC'97 clock stopped and restarted, busy-waits on the OS timer,
// and the DMA and AC'97 registers read at odd moments. What reached the line and speaker
// outputs (each frame with its time), when each end of a half was signalled, every
// register value read and the DMA's record of each transfer are condensed into one digest
// per kind and compared with the digests the model gave when it moved one burst at a time,
// so a model that works in larger steps has to give exactly the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

    volatile ULONG* dma_ = nullptr;
};

TEST_F(LongStreamTest, OutputsSignalsAndRegistersMatchTheBurstByBurstModel) {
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
            note(signals, static_cast<uint64_t>(clock.Now().count()), k);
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
            ASSERT_EQ(CodecWrite(0x02, static_cast<uint16_t>(g.In(0, 0x3F) << 8 | g.In(0, 0x3F))), 0u);
        } else if (action < 64) {
            SetAmplifier(g.In(0, 3) != 0);
        } else if (action < 66) {
            SetClock(false);
            clock.RunFor(Nanos(g.In(100'000, 3'000'000)));
            SetClock(true);
        } else if (action < 68) {
            static constexpr uint16_t kRates[] = {44100, 32000, 48000, 22050};
            ASSERT_EQ(CodecWrite(0x2C, kRates[g.In(0, 3)]), 0u);
        } else if (action < 75) {
            DelayMicro(g.In(1, 400));
        } else if (action < 80) {
            note(registers, board->LineOutput().FrameCount(), static_cast<uint64_t>(now.count()));
        }
    }
    ASSERT_EQ(XllpDmacStopTransfer(dmac, channel), PELLORA_DMA_OK);
    stop = true;
    SetEvent(channel_event);

    Digest line, speaker, transfers, changes;
    for (const auto& f : board->LineOutput().Frames())
        line.Add(static_cast<uint64_t>(f.time.count()) ^ uint64_t{static_cast<uint16_t>(f.left)} << 32 ^
                 uint64_t{static_cast<uint16_t>(f.right)} << 48);
    for (const auto& f : board->SpeakerOutput().Frames())
        speaker.Add(static_cast<uint64_t>(f.time.count()) ^ uint64_t{static_cast<uint16_t>(f.left)} << 32 ^
                    uint64_t{static_cast<uint16_t>(f.right)} << 48);
    for (const auto& t : board->Dma().Transfers()) {
        transfers.Add(static_cast<uint64_t>(t.started.count()));
        transfers.Add(static_cast<uint64_t>(t.ended.count()));
        transfers.Add(t.source | uint64_t{t.late_refill} << 32 | uint64_t{t.repeat} << 33);
    }
    for (const auto& r : board->Dma().Runs()) {
        transfers.Add(r.frames);
        transfers.Add(r.descriptors | uint64_t{r.underruns} << 32);
        transfers.Add(r.repeats | uint64_t{r.fifo_errors} << 32);
    }
    for (const auto& c : board->Ac97().SpeakerChanges())
        changes.Add(static_cast<uint64_t>(c.time.count()) ^ uint64_t{c.on} << 63);

    auto text = [](const Digest& d) {
        char out[40];
        std::snprintf(out, sizeof out, "%llu/%016llx", static_cast<unsigned long long>(d.count),
                      static_cast<unsigned long long>(d.value));
        return std::string(out);
    };
    std::lock_guard guard(lock);
    EXPECT_EQ(text(line), "424608/86072cfa0af16cf7");
    EXPECT_EQ(text(speaker), "424608/686b14d2a3aabd69");
    EXPECT_EQ(text(signals), "824/9a82bec2ffca1d9a");
    EXPECT_EQ(text(registers), "4748/016d84dcd29beec6");
    EXPECT_EQ(text(transfers), "1245/56cbade65de27f3c");
    EXPECT_EQ(text(changes), "131/ad493efdd7dbb92f");
}

}  // namespace
}  // namespace audio_test
