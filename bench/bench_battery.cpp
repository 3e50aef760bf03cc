// Latency of the battery status read (0x290404 on "BAT1:") while the gauge cycle holds
// GaugeLock through slow PIC reads: without refresh the read copies the published snapshot
// and never waits for the cycle; with refresh it waits for the cycle to finish. Paced
// readers (four threads, a read every 20 ms) show what an application sees; tight-loop
// readers (1, 4 and 8 threads reading back to back) show what contention between readers
// costs. Runs in real time on the simulated board; each run reports the 50th, 99th and
// 99.9th percentile and the worst latency of every read its threads made. A last
// benchmark times the guarded 4-byte copy that every driver call makes a few of.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ce/battery.h"
#include "ce/caller.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/regfile.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPacedThreads = 4;
constexpr DWORD kPauseBetweenReadsMs = 20;
constexpr int kPacedReadsPerThread = 300;
constexpr int kTightReadsPerThread = 20000;

// The handheld the benchmarks read from: the gauge sends its command every second or two,
// and the PIC starts its answer just before the gauge reads and then sends one byte every
// 100 ms, so each cycle spends about half a second in its PIC reads with GaugeLock held.
struct Handheld {
    std::string root;
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::pic::Attachment> pic;
    HANDLE bat = INVALID_HANDLE_VALUE;

    bool Start() {
        ce::registry::UseMemoryHive();
        std::string error;
        if (!ce::registry::ImportRegFile(CELLWATCH_PLATFORM_REG, &error) ||
            !ce::registry::ImportRegText("Windows Registry Editor Version 5.00\n\n"
                                         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
                                         "\"PollInterval\"=dword:000003e8\n",
                                         "bench.reg", &error)) {
            std::fprintf(stderr, "bench_battery: registry: %s\n", error.c_str());
            return false;
        }
        root = (std::filesystem::temp_directory_path() / "cellwatch-bench-XXXXXX").string();
        if (!mkdtemp(root.data()) || !ce::files::SetDeviceRoot(root)) return false;
        board = std::make_unique<sim::Board>();
        sim::pic::PicConfig config;
        config.backend = sim::pic::Backend::kLine;
        config.answer_latency = std::chrono::milliseconds(740);
        pic = sim::pic::Attach(config, &error);
        if (!pic) {
            std::fprintf(stderr, "bench_battery: PIC: %s\n", error.c_str());
            return false;
        }
        sim::pic::Faults slow;
        slow.chunks.assign(18, 1);
        slow.chunk_pause = std::chrono::milliseconds(100);
        pic->firmware()->SetFaults(slow);
        ce::devices::Boot();
        bat = CreateFileW(u"BAT1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (bat == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "bench_battery: \"BAT1:\" did not come up\n");
            return false;
        }
        Sleep(1500);  // the first cycles have run
        return true;
    }

    void Stop() {
        if (bat != INVALID_HANDLE_VALUE) CloseHandle(bat);
        ce::devices::Shutdown();
        pic.reset();
        board.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

Handheld* Unit = nullptr;

struct ReaderJob {
    DWORD refresh = 0;
    int reads = 0;
    DWORD pause_ms = 0;  // 0: read back to back
    std::vector<double> latencies_us;
    int failures = 0;
};

DWORD ReaderThread(LPVOID argument) {
    auto* job = static_cast<ReaderJob*>(argument);
    job->latencies_us.reserve(job->reads);
    for (int i = 0; i < job->reads; ++i) {
        SYSTEM_POWER_STATUS_EX2 status{};
        DWORD refresh = job->refresh, count = 0;
        const auto start = Clock::now();
        const BOOL ok = DeviceIoControl(Unit->bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh,
                                        sizeof refresh, &status, sizeof status, &count, nullptr);
        const auto stop = Clock::now();
        if (!ok || count != sizeof status) ++job->failures;
        job->latencies_us.push_back(
            std::chrono::duration<double, std::micro>(stop - start).count());
        if (job->pause_ms) Sleep(job->pause_ms);
    }
    return 0;
}

double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
    return sorted[index];
}

// `threads` platform threads each make `reads` status reads, `pause_ms` apart.
void ReadStatus(benchmark::State& state, int threads, DWORD refresh, int reads, DWORD pause_ms) {
    std::vector<double> all;
    int failures = 0;
    for (auto _ : state) {
        std::vector<ReaderJob> jobs(threads);
        std::vector<HANDLE> handles;
        const auto start = Clock::now();
        for (ReaderJob& job : jobs) {
            job.refresh = refresh;
            job.reads = reads;
            job.pause_ms = pause_ms;
            handles.push_back(CreateThread(nullptr, 0, ReaderThread, &job, 0, nullptr));
        }
        for (HANDLE thread : handles) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (const ReaderJob& job : jobs) {
            all.insert(all.end(), job.latencies_us.begin(), job.latencies_us.end());
            failures += job.failures;
        }
    }
    std::sort(all.begin(), all.end());
    state.counters["reads"] = static_cast<double>(all.size());
    state.counters["failed"] = failures;
    state.counters["p50_us"] = Percentile(all, 0.50);
    state.counters["p99_us"] = Percentile(all, 0.99);
    state.counters["p99.9_us"] = Percentile(all, 0.999);
    state.counters["max_us"] = all.empty() ? 0 : all.back();
}

void BM_StatusWithoutRefresh(benchmark::State& state) {
    ReadStatus(state, kPacedThreads, 0, kPacedReadsPerThread, kPauseBetweenReadsMs);
}
void BM_StatusWithRefresh(benchmark::State& state) {
    ReadStatus(state, kPacedThreads, 1, kPacedReadsPerThread, kPauseBetweenReadsMs);
}
// Readers that never pause: the argument is the number of threads.
void BM_StatusWithoutRefreshTightLoop(benchmark::State& state) {
    ReadStatus(state, static_cast<int>(state.range(0)), 0, kTightReadsPerThread, 0);
}

BENCHMARK(BM_StatusWithoutRefresh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusWithRefresh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusWithoutRefreshTightLoop)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The guarded copies of a driver call's 4-byte arguments and results, on good memory.
void BM_GuardedCopyToCaller4Bytes(benchmark::State& state) {
    DWORD caller = 0;
    const DWORD value = 0x12345678;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ce::CopyToCaller(&caller, &value, sizeof value));
        benchmark::ClobberMemory();
    }
}
void BM_GuardedCopyFromCaller4Bytes(benchmark::State& state) {
    const DWORD caller = 0x12345678;
    DWORD value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ce::CopyFromCaller(&value, &caller, sizeof caller));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GuardedCopyToCaller4Bytes);
BENCHMARK(BM_GuardedCopyFromCaller4Bytes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Handheld unit;
    Unit = &unit;
    if (!unit.Start()) {
        unit.Stop();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unit.Stop();
    return 0;
}
