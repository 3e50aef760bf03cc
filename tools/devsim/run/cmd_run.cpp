// devsim run: boots the handheld with CellWatch on the default board (a NiMH pack at half
// charge, external power off) and shows the battery status read through "BAT1:" as an
// application reads it: a line whenever the percent, the battery flag, the AC line or the
// chemistry changes (or for every gauge cycle with --every), and on a terminal a live
// line below them with the latest reading. Lines on standard input are commands (see
// run_commands.h); the end of standard input ends the run as "quit" does, unless --for
// sets how long it lasts. Ctrl-C ends it too.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/process.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/duration.h"
#include "cli/stop_signals.h"
#include "cli/timeline_output.h"
#include "device/gauge_timing.h"
#include "device/handheld.h"
#include "device/run_commands.h"
#include "device/screen_text.h"
#include "device/status_text.h"

namespace devsim {
namespace {

// Reads command lines from standard input on a host thread, so that the device keeps
// running while nobody types; the run's platform thread takes them from the queue.
class CommandReader {
  public:
    CommandReader() : thread_([this] { Run(); }) {}
    ~CommandReader() {
        done_.store(true);
        thread_.join();
    }
    // The next line if one has arrived.
    bool Take(std::string* line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return Pop(line);
    }
    // Waits on the host for the next line; false once standard input has ended or a stop
    // was requested. The caller stays runnable meanwhile, so virtual time stands still
    // while a script is read.
    bool TakeWaiting(std::string* line, const StopSignals& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!arrived_.wait_for(lock, std::chrono::milliseconds(100),
                                  [this] { return !lines_.empty() || ended_; }))
            if (stop.Requested()) return false;
        return Pop(line);
    }
    // Standard input has ended and every line of it was taken.
    bool Ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_ && lines_.empty();
    }

  private:
    bool Pop(std::string* line) {
        if (lines_.empty()) return false;
        *line = lines_.front();
        lines_.pop_front();
        return true;
    }
    void Run() {
        std::string pending;
        while (!done_.load()) {
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&fd, 1, 100);
            if (ready <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                arrived_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending.empty()) lines_.push_back(pending);
        ended_ = true;
        arrived_.notify_all();
    }

    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool ended_ = false;
    std::deque<std::string> lines_;
    std::thread thread_;
};

constexpr DWORD kReadEveryMs = 250;
// A gauge cycle runs about 755 ms after each multiple of its period; a second after the
// multiple, its reading is in the record.
constexpr DWORD kCycleSettledMs = 1000;

const char kLines[] =
    "lines on standard input:\n"
    "  ac on|off        plug external power in or unplug it\n"
    "  charge PERCENT   answer the gauge's question for the charge level (in the setup\n"
    "                   dialog, when it is up)\n"
    "  click ID, set ID VALUE, ok, key escape|enter\n"
    "                   answer the setup dialog or its message box\n"
    "  arrow ID up|down press an arrow of an up-down control in the dialog\n"
    "  pack charge PERCENT, pack load MA, pack swap nimh|alkaline\n"
    "                   the pack behind the microcontroller: its state of charge, the\n"
    "                   device's draw, another pack\n"
    "  pic ok|silent|garbage\n"
    "                   the microcontroller answers, falls silent or garbles its answers\n"
    "  powerfail, glitch  main power fails (the device suspends and resumes) or glitches\n"
    "  suspend, resume  the device suspends until resume (the power button) wakes it\n"
    "  wait DURATION    run the lines after it once that much device time has passed\n"
    "  help, quit       list the commands; end the run (so does the end of the input,\n"
    "                   unless --for is given)\n\n"
    "A script on standard input (not a terminal) runs to its end; when any of its lines\n"
    "failed, the run then exits with status 1.\n";

struct RunOptions {
    long long for_ms = -1;
    bool virtual_time = false;
    std::optional<ce::clock::Schedule> schedule;
    bool every = false;
    bool log = false;
    std::optional<DWORD> charge_form;
};

int RunRun(Context& context, const RunOptions& options);

Runner DeclareRun(CLI::App& app) {
    auto options = std::make_shared<RunOptions>();
    AddParsed(app, "--for", "DURATION", &options->for_ms, Duration(MaxDurationFromNow()),
              "run for this much device time (90s, 10m, 1h30m, 1.5h, 500ms), then stop");
    CLI::Option* virtual_time = app.add_flag(
        "--virtual", options->virtual_time,
        "run on a virtual clock, as fast as the device allows; a script piped to standard "
        "input sets the pace with \"wait DURATION\" lines");
    AddParsed(app, "--schedule", "S", &options->schedule, ScheduleValue(),
              "under --virtual, how the device's threads take turns: fifo (the default), "
              "random:SEED, pct:SEED[:DEPTH], replay:FILE or free")
        ->needs(virtual_time);
    app.add_flag("--every", options->every,
                 "a line for every gauge cycle, not only when the percent, the flag, the AC "
                 "line or the chemistry change");
    app.add_flag("--log", options->log,
                 "write the battery log (CSV, one file a day) in DIR/Battery Logs for this run "
                 "only; the device's own LogEnable setting stays as it was");
    AddParsed(app, "--charge-form", "N", &options->charge_form, ChargeFormValue(),
              "how the gauge asks for the charge level, for this run only: 0 it restores the "
              "saved charge, 2 it shows the setup dialog (printed here and answered with click, "
              "set and ok), 1 or other the control panel");
    app.footer(kLines);
    return [options](Context& context) { return RunRun(context, *options); };
}

// The tick count at which the next gauge cycle's reading is in the record.
DWORD NextCycleReading(DWORD now_tick, DWORD poll_ms) {
    return TickAfterCycleStart(now_tick, poll_ms, kCycleSettledMs);
}

int RunRun(Context& context, const RunOptions& options) {
    StopSignals stop;
    TimelineOutput timeline(context.timeline, "run");
    LiveHandheld unit;
    if (options.schedule) unit.SetSchedule(*options.schedule);
    if (!unit.Open(context, PackSetup{},
                   options.virtual_time ? ClockChoice::kVirtual : ClockChoice::kReal,
                   RootAccess::kWrite, options.log, options.charge_form))
        return 1;

    PowerTransitionNotice transitions;

    Console console(::isatty(STDOUT_FILENO) != 0);
    console.Plain("devsim: battery on \"BAT1:\"; type " + RunCommandSummary() +
                  (options.for_ms >= 0 ? "" : "; Ctrl-C stops"));
    console.Plain("devsim: " + unit.AudioSummary());
    if (options.log)
        console.Plain("devsim: this run's battery log goes to " + unit.LogFolder());

    CommandReader reader;
    CalibrationRequests calibration(unit);
    RunControl control{unit, console, {}, false, {}};
    const auto end = ce::clock::Now() + std::chrono::milliseconds(options.for_ms);
    const DWORD poll_ms = unit.GaugePollIntervalMs();
    DWORD next_cycle_tick = NextCycleReading(GetTickCount(), poll_ms);
    SYSTEM_POWER_STATUS_EX2 last{};
    bool shown = false;
    NoReadingNotice no_reading;
    int result = 0;
    // Under --virtual with a script on standard input (not a terminal), the script drives
    // device time: its lines run in order, time stands still while the next one is read,
    // and moves on only through "wait" lines.
    const bool scripted = options.virtual_time && !::isatty(STDIN_FILENO);
    bool input_ended = false;
    // A script (standard input that is no terminal) with lines that failed fails the run,
    // which goes on to its end all the same; a person at a terminal sees each answer.
    const bool script = !::isatty(STDIN_FILENO);
    size_t failed_lines = 0;
    while (!stop.Requested()) {
        while (!control.quit && ce::clock::Now() >= control.hold_until) {
            std::string line;
            const bool got = scripted ? !input_ended && reader.TakeWaiting(&line, stop)
                                      : reader.Take(&line);
            if (!got) {
                input_ended = (scripted && !stop.Requested()) || reader.Ended();
                break;
            }
            if (!script) console.LinesEntered(1);
            if (!RunCommandLine(control, line).empty()) ++failed_lines;
        }
        if (control.quit) break;
        transitions.Print(console);
        ShowScreenIfChanged(control);

        SYSTEM_POWER_STATUS_EX2 status{};
        if (!unit.ReadStatus(false, &status)) {
            console.Plain("devsim: reading \"BAT1:\" failed (error " +
                          std::to_string(GetLastError()) + ")");
            result = 1;
            break;
        }
        if (options.every) {
            if (!shown || static_cast<LONG>(GetTickCount() - next_cycle_tick) >= 0) {
                if (shown) unit.ReadStatus(true, &status);
                console.Settle(DescribeStatus(status));
                next_cycle_tick = NextCycleReading(GetTickCount(), poll_ms);
            }
        } else if (!shown || NotableChange(last, status)) {
            console.Settle(DescribeStatus(status));
        } else if (std::memcmp(&status, &last, sizeof status) != 0) {
            console.Live(DescribeStatus(status));
        }
        shown = true;
        last = status;
        no_reading.Check(status, unit, console);
        if (calibration.NewRequest(status))
            console.Stamped(
                "the gauge does not know the charge level and asks for it; until \"charge "
                "PERCENT\" answers, the percent stands still");
        if (options.for_ms >= 0 && ce::clock::Now() >= end) break;
        if (input_ended && options.for_ms < 0 && ce::clock::Now() >= control.hold_until) break;
        Sleep(kReadEveryMs);
    }
    console.EndLive();
    unit.Close();
    console.Stopped();
    if (script && failed_lines > 0) {
        std::fprintf(stderr, "devsim run: %zu line%s of the script on standard input failed (each "
                             "answered above)\n",
                     failed_lines, failed_lines == 1 ? "" : "s");
        if (result == 0) result = 1;
    }
    if (!timeline.Finish()) result = 1;
    return result;
}

const Command run{"run",
                  "boots the handheld and shows the battery status as it changes; commands on "
                  "standard input (\"help\" lists them)",
                  DeclareRun, RunsDevice::kYes};

}  // namespace
}  // namespace devsim
