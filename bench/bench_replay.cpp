// Cost per row of replaying a recorded battery log (devsim replay) at 1,000, 10,000 and
// 100,000 rows: the microcontroller answers from the log one row per gauge cycle, CellWatch
// logs each cycle, and the replay watches the new log until the last row's line is in.
// The device runs on the virtual clock, so the figures are the host's work per 5-second
// cycle; a linear replay costs the same per row at every size. A device day is 17,280
// cycles. Each run builds a fresh handheld: memory hive, temporary device root, board.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ce/clock.h"
#include "replay/replay_engine.h"
#include "replay_setup.h"

namespace {

void BM_ReplayPerRow(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const std::string folder =
        (std::filesystem::temp_directory_path() / "replay-bench-XXXXXX").string();
    std::string base = folder;
    if (!mkdtemp(base.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string log = base + "/field.csv";
    bench::WriteBatteryLog(log, rows);
    size_t logged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::FreshReplayDevice(base + "/root");
        state.ResumeTiming();
        {
            ce::clock::VirtualTimeScope clock;
            devsim::ReplayPlan plan;
            plan.trace_path = log;
            plan.rows = static_cast<size_t>(rows);
            const devsim::ReplayOutcome outcome = devsim::ReplayLog(plan, nullptr, nullptr);
            logged = outcome.logged;
            if (!outcome.error.empty()) state.SkipWithError(outcome.error.c_str());
        }
    }
    if (logged != static_cast<size_t>(rows)) state.SkipWithError("not every row was logged");
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["us_per_row"] = benchmark::Counter(
        static_cast<double>(rows) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    std::filesystem::remove_all(base);
}

// Wall time: the work runs on the driver's and the board's threads.
BENCHMARK(BM_ReplayPerRow)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
