// What the timeline costs (devsim --timeline, --timeline-last): a device day of replay
// (17,280 gauge cycles, in this process) and one soak seed (devsim soak, a quarter of a
// device day) with the timeline off, as a flight recorder of the last 30 s, and whole. The
// aim: at most 20 % more host time than off. The flight recorder's memory follows its
// stretch, not the run: the replay reports what it holds after a tenth of a day and after
// the whole day (kept_kb), which should be the same.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "replay/replay_engine.h"
#include "replay_setup.h"
#include "timeline/timeline.h"

namespace {

constexpr int kDayRows = 17280;

enum Mode { kOff, kLast30s, kWhole };
const char* ModeName(int mode) {
    return mode == kOff ? "off" : mode == kLast30s ? "last 30 s" : "whole run";
}

std::string TempFolder(const char* name) {
    std::string base = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    return mkdtemp(base.data()) ? base : std::string();
}

void BM_ReplayDay(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int rows = static_cast<int>(state.range(1));
    const std::string base = TempFolder("timeline-bench");
    if (base.empty()) return state.SkipWithError("no temporary folder");
    const std::string log = base + "/field.csv";
    bench::WriteBatteryLog(log, rows);
    size_t kept_bytes = 0, items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::FreshReplayDevice(base + "/root");
        std::unique_ptr<devsim::timeline::Recorder> recorder;
        if (mode != kOff)
            recorder = std::make_unique<devsim::timeline::Recorder>(
                mode == kLast30s ? std::chrono::seconds(30) : std::chrono::seconds(0));
        state.ResumeTiming();
        if (recorder) recorder->Start();
        {
            ce::clock::VirtualTimeScope clock;
            devsim::ReplayPlan plan;
            plan.trace_path = log;
            plan.rows = static_cast<size_t>(rows);
            const devsim::ReplayOutcome outcome = devsim::ReplayLog(plan, nullptr, nullptr);
            if (outcome.logged != static_cast<size_t>(rows))
                state.SkipWithError("not every row was logged");
        }
        if (recorder) {
            recorder->Stop();
            kept_bytes = recorder->Bytes();
            items = recorder->Items();
            // Writing the file is part of what a run with --timeline costs.
            if (!recorder->WriteJson(base + "/timeline.json", nullptr))
                state.SkipWithError("cannot write the timeline");
        }
    }
    state.SetLabel(ModeName(mode));
    state.counters["kept_kb"] = static_cast<double>(kept_bytes) / 1024.0;
    state.counters["items"] = static_cast<double>(items);
    std::filesystem::remove_all(base);
}

// One soak seed as devsim soak runs it, in a process of its own.
void BM_SoakSeed(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const std::string base = TempFolder("timeline-soak-bench");
    if (base.empty()) return state.SkipWithError("no temporary folder");
    for (auto _ : state) {
        std::vector<std::string> args{DEVSIM_PATH, "soak", "--seeds", "1", "--first", "3",
                                      "--days", "0.25"};
        if (mode == kLast30s) args.insert(args.end(), {"--timeline-last", "30s"});
        if (mode == kWhole) args.insert(args.end(), {"--timeline", base + "/soak.json"});
        const pid_t pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout)) _exit(127);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the soak failed");
    }
    state.SetLabel(ModeName(mode));
    std::filesystem::remove_all(base);
}

// The recorder alone, per event of a gauge cycle's kind: a wait that times out, a turn,
// a wait on an event, a wake by another thread, a mark.
void BM_RecorderPerEvent(benchmark::State& state) {
    using ce::trace::Kind;
    devsim::timeline::Recorder recorder(std::chrono::seconds(30));
    const auto event = [](Kind kind, int64_t t, uint32_t thread, uint64_t a, uint64_t b,
                          std::string_view name, std::string_view text) {
        return ce::trace::Event{kind, t, 0, a, b, nullptr, 0, thread, t, thread, name, text};
    };
    int64_t t = 0;
    for (auto _ : state) {
        recorder.On(event(Kind::kWaitBegin, t, 5, 0, 250'000'000, "Sleep", ""));
        recorder.On(event(Kind::kWake, t + 1000, 5, 5, 1, "", ""));
        recorder.On(event(Kind::kTurn, t + 1000, 1, 5, 0, "", ""));
        recorder.On(event(Kind::kWaitBegin, t + 2000, 5, 0, ce::trace::kNoTimeout,
                          "WaitForSingleObject", "auto-reset event (unnamed)"));
        recorder.On(event(Kind::kWake, t + 3000, 8, 5, 0, "", ""));
        recorder.On(event(Kind::kMark, t + 3000, 8, 0, 0, "pic answer", "volt ADC 3115+3115"));
        t += 5'000'000;
    }
    state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_RecorderPerEvent);

// Wall time: the work runs on the driver's and the board's threads.
BENCHMARK(BM_ReplayDay)
    ->ArgsProduct({{kOff, kLast30s, kWhole}, {kDayRows}})
    ->Args({kLast30s, kDayRows / 10})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoakSeed)->DenseRange(kOff, kWhole)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
