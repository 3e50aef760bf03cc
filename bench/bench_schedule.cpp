// The cost of taking turns under virtual time: a hand-over of the turn from one platform
// thread to another (two threads that wake each other through auto-reset events), the
// same under a preemptive schedule, and a timer spin of the only runnable thread. Each
// reports nanoseconds per hand-over (or per spin) of host time.
#include <benchmark/benchmark.h>

#include <atomic>

#include "ce/clock.h"
#include "ce/kernel.h"

namespace {

struct PingPong {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    ~PingPong() {
        CloseHandle(ping);
        CloseHandle(pong);
    }
};

DWORD Ponger(LPVOID p) {
    auto* pp = static_cast<PingPong*>(p);
    for (;;) {
        WaitForSingleObject(pp->ping, INFINITE);
        if (pp->stop) return 0;
        SetEvent(pp->pong);
    }
}

// Two hand-overs a round: the main thread wakes the other and waits, the other wakes it
// back and waits.
void HandOver(benchmark::State& state, const ce::clock::Schedule& schedule) {
    ce::clock::VirtualTimeScope scope(schedule);
    PingPong pp;
    HANDLE thread = CreateThread(nullptr, 0, Ponger, &pp, 0, nullptr);
    const uint64_t before = ce::clock::Stats().handovers;
    for (auto _ : state) {
        SetEvent(pp.ping);
        WaitForSingleObject(pp.pong, INFINITE);
    }
    const uint64_t handovers = ce::clock::Stats().handovers - before;
    pp.stop = true;
    SetEvent(pp.ping);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    state.counters["ns_per_handover"] = benchmark::Counter(
        static_cast<double>(handovers), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["handovers_per_round"] =
        static_cast<double>(handovers) / static_cast<double>(state.iterations());
}

void BM_HandOverFifo(benchmark::State& state) {
    HandOver(state, ce::clock::Schedule{});
}
BENCHMARK(BM_HandOverFifo)->UseRealTime();

void BM_HandOverPct(benchmark::State& state) {
    HandOver(state, ce::clock::Schedule::Of(ce::clock::Schedule::Kind::kPct, 1));
}
BENCHMARK(BM_HandOverPct)->UseRealTime();

// A driver's delay loop: the only runnable thread reads the timer, a microsecond a read.
void BM_LoneTimerSpin(benchmark::State& state) {
    ce::clock::VirtualTimeScope scope;
    for (auto _ : state) ce::clock::Consume(std::chrono::microseconds(1));
    state.counters["ns_per_spin"] = benchmark::Counter(
        static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoneTimerSpin)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
