// Host time that the audio models take to play one second of device audio under virtual
// time: the two-descriptor ring of 1024-frame halves through Pellora_DMA into the AC'97
// FIFO at 48000 Hz, each half refilled by a platform thread at its end signal. The DMA
// model reads one 32-byte burst every 8 frames, so a second is 6000 bursts and 47 halves.
// The second is passed either in one wait or by a thread that busy-waits on the OS timer
// (a million reads of OSCR0, each a microsecond), as a driver's codec access does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/mmio.h"
#include "pellora_dma.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/board/board.h"
#include "sim/board/board_map.h"
#include "sim/board/pxa27x_timer.h"

namespace {

namespace ac97 = sim::pxa27x::ac97;
using namespace std::chrono_literals;

volatile ULONG* Map(uint64_t physical, ULONG bytes) {
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = static_cast<LONGLONG>(physical);
    return static_cast<volatile ULONG*>(MmMapIoSpace(pa, bytes, FALSE));
}

BYTE* Common(DWORD bytes, DWORD* physical) {
    DMA_ADAPTER_OBJECT adapter{sizeof(DMA_ADAPTER_OBJECT), Internal, 0};
    PHYSICAL_ADDRESS pa{};
    auto* memory = static_cast<BYTE*>(HalAllocateCommonBuffer(&adapter, bytes, &pa, FALSE));
    *physical = pa.u.LowPart;
    return memory;
}

// Passes one second of virtual time.
using Second = void (*)(ce::clock::VirtualTimeScope& clock, volatile ULONG* oscr);

void PlayRingAt48k(benchmark::State& state, Second second) {
    ce::clock::VirtualTimeScope clock;
    sim::Board board;
    volatile ULONG* a = Map(sim::board::kAc97Base, sim::board::kAc97Bytes);
    volatile ULONG* clocks = Map(sim::board::kClockManagerBase, sim::board::kClockManagerBytes);
    volatile ULONG* timer = Map(sim::board::kOsTimerBase, sim::board::kOsTimerBytes);
    WRITE_REGISTER_ULONG(clocks + 1, sim::pxa27x::clocks::kCkenAc97);
    WRITE_REGISTER_ULONG(a + ac97::kGCR / 4, ac97::kGcrColdReset | ac97::kGcrWarmReset);
    clock.RunFor(1ms);
    DWORD desc_pa[2], buf_pa;
    BYTE* desc[2] = {Common(32, &desc_pa[0]), Common(32, &desc_pa[1])};
    BYTE* buf = Common(8192, &buf_pa);
    for (int i = 0; i < 2; ++i) {
        const DWORD words[4] = {desc_pa[1 - i], buf_pa + 4096u * i, 0x40500040, 0x9023D000};
        std::memcpy(desc[i], words, sizeof words);
    }
    HANDLE dmac = GdeDmacInit();
    DWORD channel = 0;
    GdeDmacAllocChannel(&channel, 0);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, u"DMA_CHANNEL_0");
    std::atomic<bool> stop{false};
    auto refill = [&]() -> DWORD {
        for (int k = 0; !stop; ++k) {
            WaitForSingleObject(done, INFINITE);
            std::memset(buf + 4096 * (k % 2), k & 0xFF, 4096);
        }
        return 0;
    };
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<decltype(refill)*>(p))(); },
        &refill, 0, nullptr);
    XllpDmacCfgChannelDescTransfer(dmac, desc_pa[0], channel, 12);
    XllpDmacStartTransfer(dmac, channel);
    for (auto _ : state) second(clock, timer + sim::pxa27x::ostimer::kOSCR0 / 4);
    XllpDmacStopTransfer(dmac, channel);
    stop = true;
    SetEvent(done);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(done);
    state.counters["frames/s"] =
        benchmark::Counter(48000.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RingSecondAt48k(benchmark::State& state) {
    PlayRingAt48k(state,
                  [](ce::clock::VirtualTimeScope& clock, volatile ULONG*) { clock.RunFor(1s); });
}
BENCHMARK(BM_RingSecondAt48k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RingSecondAt48kWhileSpinning(benchmark::State& state) {
    PlayRingAt48k(state, [](ce::clock::VirtualTimeScope&, volatile ULONG* oscr) {
        const ULONG start = READ_REGISTER_ULONG(oscr);
        while (READ_REGISTER_ULONG(oscr) - start < sim::pxa27x::ostimer::kTicksPerSecond) {
        }
    });
}
BENCHMARK(BM_RingSecondAt48kWhileSpinning)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
