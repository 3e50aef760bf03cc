// devsim soak: seeded fault soak of the booted handheld. For each seed, a simulated stretch
// of device time (a day unless --days says otherwise) on the virtual clock, with random
// faults and activity drawn from the seed (soak_events.cpp) and checks after every event
// of what must always hold (soak_checks.cpp); a seed's run is a SoakRun (soak_run.cpp). A
// deadlock (the virtual clock's report), a crash or any failed check prints the seed and
// the command that replays exactly that run, and the soak exits 1.
//
// The device's threads take turns under a schedule: fifo, or with --schedule random or pct
// an interleaving drawn from the seed as well, so that a seed names one run exactly. Each
// seed's run is hashed as a device trace (turns, register accesses, registry and file
// writes, audio frames); --check-determinism runs every seed twice and names the first
// event where the two runs part. This file runs the seeds (a shard of them, with
// --shard), reports failures with their replay commands and schedule files, writes the
// results for machines (--report, --junit), and stops after the running seed at Ctrl-C.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ce/clock.h"
#include "ce/trace.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/stop_signals.h"
#include "cli/timeline_output.h"
#include "soak/soak_report.h"
#include "soak/soak_run.h"
#include "soak/soak_shard.h"

#ifdef DEVSIM_SOAK_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace devsim::soak {
namespace {

// Writes the failed seed's schedule decisions where a replay finds them (the current
// folder, else the temporary one); the path, or empty when nothing could be written.
std::string SaveDecisions(uint64_t seed, const std::string& decisions) {
    const std::string name = "devsim-soak-" + std::to_string(seed) + ".schedule";
    std::error_code no_temp;
    for (const std::filesystem::path& dir :
         {std::filesystem::path("."), std::filesystem::temp_directory_path(no_temp)}) {
        if (dir.empty()) continue;
        const std::string path = (dir / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << decisions;
        out.close();
        if (out) return path;
    }
    return {};
}

// The soak's timeline, and the seed that runs now, for the failure reports.
TimelineOutput* g_timeline = nullptr;
uint64_t g_timeline_seed = 0;

// A failed seed's timeline goes where the options say; with only --timeline-last, beside
// its saved schedule: the current folder, else the temporary one.
void WriteFailureTimeline(uint64_t seed) {
    if (!g_timeline || !g_timeline->recorder()) return;
    std::string json = g_timeline->options().json_path;
    std::string vcd = g_timeline->options().vcd_path;
    if (json.empty() && vcd.empty()) {
        std::error_code no_temp;
        const std::filesystem::path dir = access(".", W_OK) == 0
                                              ? std::filesystem::path(".")
                                              : std::filesystem::temp_directory_path(no_temp);
        const std::string base = (dir / ("devsim-soak-" + std::to_string(seed))).string();
        json = base + ".timeline.json";
        vcd = base + ".vcd";
    }
    g_timeline->FinishFor(json, vcd, "up to the failure");
}

void PrintFailure(SoakRun& run, uint64_t seed, const SoakOptions& options) {
    const double at_s = std::chrono::duration<double>(ce::clock::Now()).count();
    run.EndTrace();
    std::fprintf(stderr,
                 "devsim soak: seed %" PRIu64 " failed after \"%s\" at %.3f s of device time: %s\n"
                 "  replay: %s\n",
                 seed, run.last_event().c_str(), at_s, run.why().c_str(), Replay(seed, options).c_str());
    WriteFailureTimeline(seed);
    if (options.schedule == "free") return;  // a free run takes no decisions to record
    const std::string saved = SaveDecisions(seed, run.decisions());
    if (!saved.empty())
        std::fprintf(stderr, "  or exactly these turns again: devsim soak --seeds 1 --first %" PRIu64
                     " --days %g --schedule replay:%s\n", seed, options.days, saved.c_str());
}

// Two runs of one seed that should be the same: the first event where they part, or a
// word on their lengths when one is a prefix of the other.
std::string FirstDifference(const std::vector<ce::trace::Digest>& a,
                            const std::vector<ce::trace::Digest>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i].value == b[i].value && a[i].kind == b[i].kind && a[i].thread == b[i].thread &&
            a[i].time_ns == b[i].time_ns)
            continue;
        char text[512];
        std::snprintf(text, sizeof text,
                      "event %zu differs: the first run had %s by %s at %.6f s, the second %s by "
                      "%s at %.6f s",
                      i + 1, ce::trace::KindName(a[i].kind), ce::trace::ThreadName(a[i].thread).c_str(),
                      a[i].time_ns / 1e9, ce::trace::KindName(b[i].kind),
                      ce::trace::ThreadName(b[i].thread).c_str(), b[i].time_ns / 1e9);
        return text;
    }
    return "the runs agree for " + std::to_string(n) + " events, then one has " +
           std::to_string(std::max(a.size(), b.size()) - n) + " more";
}

// ---- Results for machines (--report, --junit) -------------------------------------------

// The seed that runs now, for its record in the result files: `run` is the run under way
// (the second one while --check-determinism runs it), null once the seed has its record.
struct SeedInProgress {
    SoakResultFiles* files = nullptr;
    const SoakOptions* options = nullptr;
    const SoakRun* run = nullptr;
    uint64_t seed = 0;
    std::string schedule;
    std::chrono::steady_clock::time_point started;
};
SeedInProgress g_seed;

void BeginSeed(uint64_t seed, const ce::clock::Schedule& schedule, const SoakRun& run) {
    g_seed.run = &run;
    g_seed.seed = seed;
    g_seed.schedule = schedule.Text();
    g_seed.started = std::chrono::steady_clock::now();
}

// Adds the seed's record from `run`, passed when `failure` is empty; false when it cannot
// be written.
bool AddRecord(const SoakRun& run, const std::string& failure, Nanos device_time,
               uint64_t trace_hash, uint64_t trace_events) {
    if (!g_seed.files || !g_seed.run) return true;
    SeedRecord record;
    record.seed = g_seed.seed;
    record.schedule = g_seed.schedule;
    record.device_days = std::chrono::duration<double>(device_time).count() / 86400.0;
    const std::vector<uint64_t>& by_kind = run.events_by_kind();
    for (size_t i = 0; i < kEvents.size(); ++i)
        record.events.emplace_back(kEvents[i].name, i < by_kind.size() ? by_kind[i] : 0);
    record.passed = failure.empty();
    record.failure = failure;
    record.host_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_seed.started).count();
    record.trace_hash = trace_hash;
    record.trace_events = trace_events;
    record.replay = Replay(g_seed.seed, *g_seed.options);
    g_seed.run = nullptr;
    std::string error;
    if (g_seed.files->Add(record, &error)) return true;
    std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
    return false;
}

// A run that ended (its trace figures taken): passed, or failed with `failure` after
// `device_time`.
bool RecordSeed(const SoakRun& run, const std::string& failure, Nanos device_time) {
    return AddRecord(run, failure, device_time, run.trace_hash(), run.trace_events());
}

std::string FailureOf(const SoakRun& run) {
    return "after \"" + run.last_event() + "\": " + run.why();
}

// A report that ends the process (a deadlock, a sanitizer finding) records the seed that
// ran, with its trace as it stands.
void RecordEndingSeed(const std::string& failure) {
    if (!g_seed.files || !g_seed.run) return;
    AddRecord(*g_seed.run, failure, ce::clock::Now(), ce::trace::Hash(), ce::trace::EventCount());
    std::string error;
    if (!g_seed.files->Finish(&error)) std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
}

void OnDeadlock(const std::string& report) {
    std::fprintf(stderr, "devsim soak: deadlock\n%s\n  replay: %s\n", report.c_str(),
                 g_current_replay.c_str());
    WriteFailureTimeline(g_timeline_seed);
    RecordEndingSeed(report.substr(0, report.find('\n')));
    std::fflush(nullptr);
    _exit(1);
}

#ifdef DEVSIM_SOAK_SANITIZER
void OnSanitizerDeath() {
    std::fprintf(stderr, "devsim soak: a sanitizer finding ended the run\n  replay: %s\n",
                 g_current_replay.c_str());
    RecordEndingSeed("a sanitizer finding ended the run");
}
#endif

// Ctrl-C, SIGTERM and SIGHUP while the seeds run. They are blocked in every thread (the
// seeds' platform threads start blocked too) and taken by a thread of their own with
// sigwait: the first asks for a stop after the running seed and says so, a second ends
// the soak at once. A signal never lands in a thread of the device under test.
class SoakStop {
  public:
    SoakStop() {
        sigemptyset(&signals_);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, signal);
        pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
        waiter_ = std::thread([this] { Wait(); });
    }
    ~SoakStop() {
        done_.store(true);
        pthread_kill(waiter_.native_handle(), SIGHUP);
        waiter_.join();
        // A signal that came as the soak ended is taken here, not by the restored mask.
        const timespec now{0, 0};
        while (sigtimedwait(&signals_, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SoakStop(const SoakStop&) = delete;
    SoakStop& operator=(const SoakStop&) = delete;

    bool Requested() const { return signal_.load() != 0; }

  private:
    void Wait() {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals_, &signal) != 0 || done_.load()) return;
            if (signal_.exchange(signal) != 0) {
                std::fprintf(stderr, "devsim soak: stopped at once by a second signal\n");
                std::fflush(nullptr);
                _exit(128 + signal);
            }
            NoteStopSignal(signal);
            std::fprintf(stderr, "devsim soak: stopping after the seed that runs (a second "
                                 "Ctrl-C stops at once)\n");
        }
    }

    sigset_t signals_, previous_;
    std::atomic<int> signal_{0};
    std::atomic<bool> done_{false};
    std::thread waiter_;
};

// The command that runs the seeds from `next` to `last` with the same options.
std::string GoOnCommand(uint64_t next, uint64_t last, const SoakOptions& options) {
    char text[96];
    std::snprintf(text, sizeof text, "devsim soak --seeds %" PRIu64 " --first %" PRIu64, last - next + 1,
                  next);
    return text + ReplayOptions(options) + (options.check_determinism ? " --check-determinism" : "") +
           (options.verbose ? " --verbose" : "") + (options.trace ? " --trace" : "");
}

// How far the soak is: on a terminal one line, rewritten in place as each seed starts and
// ends; elsewhere a line for each seed that passed, flushed at once so that a pipe sees it
// when it happens (with --verbose the seed's own line says it). With --trace, whose lines
// go to the same terminal, no line is kept in place.
class SoakProgress {
  public:
    explicit SoakProgress(const SoakOptions& options)
        : options_(options), live_(isatty(STDOUT_FILENO) != 0 && !options.trace) {}
    void Running(uint64_t seed, uint64_t passed, Nanos device_time) {
        if (!live_) return;
        Draw(Text(passed, device_time) + ", seed " + std::to_string(seed) + " runs");
    }
    void Passed(uint64_t seed, uint64_t passed, Nanos device_time) {
        if (live_) {
            Draw(Text(passed, device_time));
        } else if (!options_.verbose) {
            std::printf("soak: seed %" PRIu64 " passed; %s\n", seed, Text(passed, device_time).c_str());
            std::fflush(stdout);
        }
    }
    // A line that stays, above the live line.
    void Line(const std::string& text) {
        Clear();
        std::printf("%s\n", text.c_str());
        if (live_ && !shown_.empty()) std::printf("%s", shown_.c_str());
        std::fflush(stdout);
    }
    // The live line goes, before the closing lines.
    void End() {
        Clear();
        shown_.clear();
        std::fflush(stdout);
    }

  private:
    std::string Text(uint64_t passed, Nanos device_time) const {
        char text[160];
        std::snprintf(text, sizeof text, "%" PRIu64 " of %" PRIu64 " seeds passed, %.2f device days, no failure",
                      passed, options_.seeds, std::chrono::duration<double>(device_time).count() / 86400.0);
        return text;
    }
    void Draw(const std::string& text) {
        Clear();
        shown_ = "soak: " + text;
        std::printf("%s", shown_.c_str());
        std::fflush(stdout);
    }
    void Clear() {
        if (live_ && !shown_.empty()) std::printf("\r\033[K");
    }

    const SoakOptions& options_;
    bool live_;
    std::string shown_;
};

bool ParseNumber(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoull(text);
    return true;
}

// What devsim soak is told: the seeds' options, and the shard of the campaign this
// process runs and where its results go.
struct SoakCommandOptions {
    SoakOptions soak;
    std::string shard, report_path, junit_path;
    uint64_t shards = 0;
};

int RunSoak(Context& context, SoakCommandOptions command);

// A whole number option of the soak; `above_zero` refuses 0.
ParseValue<uint64_t> SoakNumber(bool above_zero) {
    return [above_zero](const std::string& text, uint64_t* value, std::string* why) {
        uint64_t n = 0;
        if (ParseNumber(text, &n) && (n > 0 || !above_zero)) {
            *value = n;
            return true;
        }
        *why = std::string("needs a whole number") + (above_zero ? " above 0" : "") + ", not \"" +
               text + "\"";
        return false;
    };
}

Runner DeclareSoak(CLI::App& app) {
    auto command = std::make_shared<SoakCommandOptions>();
    SoakOptions& options = command->soak;
    AddParsed(app, "--seeds", "N", &options.seeds, SoakNumber(true), "how many seeds to run");
    AddParsed(app, "--first", "S", &options.first, SoakNumber(false),
              "the first seed (default 1); seeds S to S+N-1 run");
    AddParsed<double>(
        app, "--days", "D", &options.days,
        [](const std::string& text, double* days, std::string* why) {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(value > 0) || value > 365) {
                *why = "needs a number of days above 0, at most 365 (0.5 is twelve hours)";
                return false;
            }
            *days = value;
            return true;
        },
        "device time per seed in days (default 1; 0.25 is six hours)");
    AddParsed<std::string>(
        app, "--schedule", "S", &options.schedule,
        [](const std::string& text, std::string* schedule, std::string* why) {
            SoakOptions check;
            check.schedule = text;
            ScheduleFor(check.first, check, why);
            if (text.empty()) *why = "needs fifo, free, random, pct[:DEPTH] or replay:FILE";
            if (!why->empty()) return false;
            *schedule = text;
            return true;
        },
        "how the device's threads take turns: fifo (default: the thread that became runnable "
        "first runs), random or pct[:DEPTH] (a random interleaving drawn from the seed, to find "
        "races; pct is probabilistic concurrency testing, DEPTH 3 by default), replay:FILE (the "
        "turns a failed seed recorded), or free (every thread at once on the host)");
    app.add_flag("--check-determinism", options.check_determinism,
                 "runs each seed twice and compares the device traces (thread turns, register "
                 "accesses, registry and file writes, audio frames); a difference names the "
                 "first event that differs");
    app.add_flag("--verbose", options.verbose,
                 "a line for each seed: its events, suspends, audio headers and trace hash; at "
                 "the end the device time and the count of each kind of event");
    app.add_flag("--trace", options.trace,
                 "each event on standard error as it happens, with its device time");
    AddParsed<std::string>(
        app, "--shard", "I/N", &command->shard,
        [](const std::string& text, std::string* shard, std::string* why) {
            if (text.empty()) {
                *why = "needs a value I/N (shard I of N, counted from 0)";
                return false;
            }
            *shard = text;
            return true;
        },
        "runs shard I of N (counted from 0) of the seeds: a block of them, so that the N "
        "shards together run each seed once; without it a Slurm array task takes its shard "
        "from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT, a Kubernetes indexed job from "
        "JOB_COMPLETION_INDEX");
    AddParsed(app, "--shards", "N", &command->shards, SoakNumber(true),
              "the count of shards, with the index from the environment");
    AddName(app, "--report", "FILE", &command->report_path,
            "a JSON line for each seed as it ends: seed, schedule, device days, events by kind, "
            "result, host seconds, trace hash, replay command (devsim soak-report merges the "
            "shards' reports)");
    AddName(app, "--junit", "FILE", &command->junit_path,
            "JUnit XML with a test case for each seed, written at the end");
    app.footer(
        "Progress: on a terminal one line kept in place (seeds passed, device days),\n"
        "elsewhere a line for each seed that passed. Ctrl-C or SIGTERM stops the soak\n"
        "after the seed that runs, with the seeds that passed and the command that goes\n"
        "on from the next seed.\n");
    return [command](Context& context) { return RunSoak(context, *command); };
}

// Options that cannot go together: the exit code of the usage error, or 0.
int RefuseCombinations(const SoakOptions& options) {
    if (options.check_determinism && options.schedule == "free")
        return UsageError("devsim soak", "--check-determinism needs a schedule that takes turns "
                                         "(a free run is not the same twice)");
    if (options.schedule.rfind("replay:", 0) == 0 && options.seeds != 1)
        return UsageError("devsim soak", "a replayed schedule is one seed's: --seeds 1");
    return 0;
}

// The shard this process runs: its block of the campaign's seeds becomes the options'
// seeds, as if they were all there is (so that its replay commands name the seeds of its
// own process), and the result files open. The exit code when the process ends here (2
// for an error, 0 for a shard without seeds).
std::optional<int> OpenShard(SoakCommandOptions& command, SoakResultFiles* results) {
    SoakOptions& options = command.soak;
    std::string error;
    const std::optional<SoakShard> shard = ChooseSoakShard(command.shard, command.shards, &error);
    if (!shard) {
        std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
        return 2;
    }
    const SoakCampaign campaign{options.first, options.seeds, options.days, options.schedule};
    const SeedBlock block = ShardSeeds(options.first, options.seeds, *shard);
    options.first = block.first;
    options.seeds = block.seeds;
    if (!results->Open(command.report_path, command.junit_path, campaign, *shard, &error)) {
        std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
        return 2;
    }
    g_seed.files = results;
    g_seed.options = &options;
    if (!shard->Sharded()) return std::nullopt;
    if (block.seeds == 0) {
        std::printf("devsim soak: shard %s has no seeds: the campaign's %" PRIu64
                    " seeds are fewer than its shards\n",
                    shard->Text().c_str(), campaign.seeds);
        return 0;
    }
    std::printf("devsim soak: shard %s of seeds %" PRIu64 " to %" PRIu64 ": seeds %" PRIu64
                " to %" PRIu64 "\n",
                shard->Text().c_str(), campaign.first, campaign.first + campaign.seeds - 1,
                block.first, block.first + block.seeds - 1);
    std::fflush(stdout);
    return std::nullopt;
}

// The seeds of this process, run one after the other, and what they add up to.
class SoakSeeds {
  public:
    SoakSeeds(const SoakOptions& options, SoakProgress& progress)
        : options_(options), progress_(progress), by_kind_(kEvents.size(), 0),
          started_(std::chrono::steady_clock::now()) {}

    // Runs `seed` (twice with --check-determinism): 0 when it passed, else the soak's exit
    // code, with the failure and its replay command reported.
    int Run(uint64_t seed) {
        progress_.Running(seed, passed_, device_time_);
        const ce::clock::Schedule schedule = ScheduleFor(seed, options_, nullptr);
        g_timeline_seed = seed;
        SoakRun run(seed, options_, schedule, options_.check_determinism);
        BeginSeed(seed, schedule, run);
        if (!run.Run()) {
            progress_.End();
            PrintFailure(run, seed, options_);
            if (passed_ > 0)
                std::fprintf(stderr, "devsim soak: seeds %" PRIu64 " to %" PRIu64 " passed before it\n",
                             options_.first, seed - 1);
            RecordSeed(run, FailureOf(run), ce::clock::Now());
            return 1;
        }
        if (options_.check_determinism)
            if (const int differs = RunAgain(run, seed, schedule)) return differs;
        if (!RecordSeed(run, "", run.device_time())) return 2;
        Count(run);
        return 0;
    }

    // After a stop signal, with seeds left to run: what passed, and the command that goes on.
    int StoppedAfter(uint64_t seed, uint64_t last) const {
        progress_.End();
        std::printf("devsim soak: stopped by a signal after seed %" PRIu64 ": %" PRIu64
                    " seeds passed (%" PRIu64 " to %" PRIu64 "), %g device days each, %.1f s\n"
                    "  to go on from the next seed: %s\n",
                    seed, passed_, options_.first, seed, options_.days, HostSeconds(),
                    GoOnCommand(seed + 1, last, options_).c_str());
        std::fflush(stdout);
        return 1;
    }

    // The closing lines once every seed passed; with --verbose the device time and the
    // count of each kind of event.
    void PrintTotals(uint64_t last) const {
        std::printf("devsim soak: %" PRIu64 " seeds passed (%" PRIu64 " to %" PRIu64
                    "), %g device days each, %.1f s\n",
                    passed_, options_.first, last, options_.days, HostSeconds());
        if (!options_.verbose) return;
        uint64_t events = 0;
        for (uint64_t n : by_kind_) events += n;
        std::printf("  %.2f device days in all (with start-ups and resumes), %" PRIu64 " events:\n",
                    std::chrono::duration<double>(device_time_).count() / 86400.0, events);
        for (size_t i = 0; i < by_kind_.size(); ++i)
            std::printf("  %8" PRIu64 "  %s\n", by_kind_[i], kEvents[i].name);
    }

  private:
    // The seed's second run must fail nowhere and leave the same trace as the first.
    int RunAgain(SoakRun& run, uint64_t seed, const ce::clock::Schedule& schedule) {
        SoakRun again(seed, options_, schedule, true);
        g_seed.run = &again;
        if (!again.Run()) {
            std::fprintf(stderr, "devsim soak: seed %" PRIu64 " passed, then failed when run again: "
                         "the run is not determined by its seed\n", seed);
            PrintFailure(again, seed, options_);
            RecordSeed(again, "passed, then failed when run again " + FailureOf(again),
                       ce::clock::Now());
            return 1;
        }
        if (again.trace_hash() != run.trace_hash() || again.trace_events() != run.trace_events()) {
            const std::string difference = FirstDifference(run.digests(), again.digests());
            std::fprintf(stderr,
                         "devsim soak: seed %" PRIu64 " ran differently the second time (trace "
                         "hash %016" PRIx64 " then %016" PRIx64 "): %s\n  replay: %s\n",
                         seed, run.trace_hash(), again.trace_hash(), difference.c_str(),
                         Replay(seed, options_).c_str());
            RecordSeed(run, "ran differently the second time: " + difference, run.device_time());
            return 1;
        }
        g_seed.run = &run;  // the second run is gone
        return 0;
    }

    void Count(const SoakRun& run) {
        ++passed_;
        for (size_t i = 0; i < by_kind_.size(); ++i) by_kind_[i] += run.events_by_kind()[i];
        device_time_ += run.device_time();
        progress_.Passed(run.seed(), passed_, device_time_);
        if (options_.verbose) {
            char trace[96];
            std::snprintf(trace, sizeof trace, ", trace %016" PRIx64 " (%" PRIu64 " events)",
                          run.trace_hash(), run.trace_events());
            progress_.Line(run.Summary() + trace);
        }
    }

    double HostSeconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    const SoakOptions& options_;
    SoakProgress& progress_;
    uint64_t passed_ = 0;
    std::vector<uint64_t> by_kind_;
    Nanos device_time_{};
    const std::chrono::steady_clock::time_point started_;
};

int RunSoak(Context& context, SoakCommandOptions command) {
    SoakOptions& options = command.soak;
    if (const int refused = RefuseCombinations(options)) return refused;
    ce::clock::SetDeadlockHandler(OnDeadlock);
#ifdef DEVSIM_SOAK_SANITIZER
    __sanitizer_set_death_callback(OnSanitizerDeath);
#endif
    // Ctrl-C or SIGTERM ends the soak after the seed that runs, with what passed and the
    // command that goes on from there; a second one ends it at once.
    SoakStop stop;
    SoakProgress progress(options);
    std::fprintf(stderr,
                 "devsim soak: about one seed in eight starts with a fault at start-up on "
                 "purpose (a register window that does not map, an allocation that fails), "
                 "then starts again: the device manager's \"Init failed\" and \"WAV_Init "
                 "failed\" lines on standard error come from those\n");
    TimelineOutput timeline(context.timeline, "soak");
    g_timeline = &timeline;
    struct Forget {
        ~Forget() { g_timeline = nullptr; }
    } forget;
    SoakResultFiles results;
    if (const std::optional<int> ended = OpenShard(command, &results)) return *ended;

    SoakSeeds seeds(options, progress);
    const uint64_t last = options.first + options.seeds - 1;
    for (uint64_t seed = options.first; seed <= last; ++seed) {
        if (const int failed = seeds.Run(seed)) return failed;
        if (stop.Requested() && seed < last) return seeds.StoppedAfter(seed, last);
    }
    progress.End();
    std::string error;
    if (!results.Finish(&error)) {
        std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
        return 2;
    }
    seeds.PrintTotals(last);
    // With only --timeline-last, the flight recorder is for failures.
    if (timeline.options().json_path.empty() && timeline.options().vcd_path.empty())
        timeline.FinishFor({}, {}, "");
    return timeline.Finish() ? 0 : 1;
}

const Command soak{"soak",
                   "seeded fault soak: a simulated device day per seed with random faults, "
                   "checked after every event; a failure prints the command that replays it",
                   DeclareSoak, RunsDevice::kYes};

}  // namespace
}  // namespace devsim::soak
