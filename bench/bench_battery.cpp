// Latency of the battery status read (0x290404 on "BAT1:") from four application threads
// while the gauge cycle holds GaugeLock through slow PIC reads: without refresh the read
// copies the published snapshot and never waits for the cycle; with refresh it waits
// for the cycle to finish. Runs in real time on the simulated board. Each run reports the
// median, 99th percentile and worst latency of every read the four threads made.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/battery.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/regfile.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaderThreads = 4;
constexpr DWORD kPauseBetweenReadsMs = 20;
constexpr int kReadsPerThread = 300;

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
    DWORD refresh;
    int reads;
    std::vector<double> latencies_us;
    std::atomic<int> failures{0};
};

DWORD ReaderThread(LPVOID argument) {
    auto* job = static_cast<ReaderJob*>(argument);
    for (int i = 0; i < job->reads; ++i) {
        SYSTEM_POWER_STATUS_EX2 status{};
        DWORD refresh = job->refresh, count = 0;
        const auto start = Clock::now();
        const BOOL ok = DeviceIoControl(Unit->bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh,
                                        sizeof refresh, &status, sizeof status, &count, nullptr);
        const auto stop = Clock::now();
        if (!ok || count != sizeof status) job->failures.fetch_add(1);
        job->latencies_us.push_back(
            std::chrono::duration<double, std::micro>(stop - start).count());
        Sleep(kPauseBetweenReadsMs);
    }
    return 0;
}

double Percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
    return sorted[index];
}

void ReadStatusFromFourThreads(benchmark::State& state, DWORD refresh, int reads_per_thread) {
    std::vector<double> all;
    int failures = 0;
    for (auto _ : state) {
        ReaderJob jobs[kReaderThreads];
        HANDLE threads[kReaderThreads];
        const auto start = Clock::now();
        for (int t = 0; t < kReaderThreads; ++t) {
            jobs[t].refresh = refresh;
            jobs[t].reads = reads_per_thread;
            jobs[t].latencies_us.reserve(reads_per_thread);
            threads[t] = CreateThread(nullptr, 0, ReaderThread, &jobs[t], 0, nullptr);
        }
        for (HANDLE thread : threads) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (ReaderJob& job : jobs) {
            all.insert(all.end(), job.latencies_us.begin(), job.latencies_us.end());
            failures += job.failures.load();
        }
    }
    std::sort(all.begin(), all.end());
    state.counters["reads"] = static_cast<double>(all.size());
    state.counters["failed"] = failures;
    state.counters["median_us"] = Percentile(all, 0.50);
    state.counters["p99_us"] = Percentile(all, 0.99);
    state.counters["p999_us"] = Percentile(all, 0.999);
    state.counters["max_us"] = all.empty() ? 0 : all.back();
}

void BM_StatusWithoutRefresh(benchmark::State& state) {
    ReadStatusFromFourThreads(state, 0, kReadsPerThread);
}
void BM_StatusWithRefresh(benchmark::State& state) {
    ReadStatusFromFourThreads(state, 1, kReadsPerThread);
}

BENCHMARK(BM_StatusWithoutRefresh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusWithRefresh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
