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
#include <fstream>
#include <string>

#include "ce/clock.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/regfile.h"
#include "replay_engine.h"

namespace {

constexpr const char* kHeader =
    "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
    "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,SPS BatteryFlag,"
    "SPS BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,SPS BatteryTemperature,"
    "SPS BatteryChemistry,Reboot,Suspend,PFI IRQ,PFI Critical Suspend,Low Batt,Very Low Batt\r\n";

// A recorded log of a NiMH pack being discharged, one row every 5 s.
void WriteLog(const std::string& path, int rows) {
    std::ofstream out(path, std::ios::binary);
    out << kHeader;
    for (int i = 0; i < rows; ++i) {
        const int t = (5 * i) % 86400;
        char line[200];
        std::snprintf(line, sizeof line,
                      "%2d:%2d:%2d,1,3115,3115,1000,%d,50,0x107,581,0x20,0,1,50,3800,0,620,3,0,0,0,"
                      "0,0,0\r\n",
                      t / 3600, t / 60 % 60, t % 60, (100 + i / 3) % 65536);
        out << line;
    }
}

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
    WriteLog(log, rows);
    size_t logged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = base + "/root";
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        ce::registry::UseMemoryHive();
        std::string error;
        ce::registry::ImportRegFile(CELLWATCH_PLATFORM_REG, &error);
        ce::registry::ImportRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
                                    "\"LogEnable\"=dword:00000001\n",
                                    "bench.reg", &error);
        ce::files::SetDeviceRoot(root);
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
