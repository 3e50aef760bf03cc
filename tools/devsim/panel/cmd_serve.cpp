// devsim serve: boots the handheld as devsim run does and serves its front panel to a
// browser on this machine: the battery status, gauge and log live, a chart of the
// session's readings, every control of the board (external power, the pack, the
// microcontroller's faults, power failures, suspend and resume, the clock), the setup
// dialog and its message box drawn from their templates and answered on the page, the
// battery logs as plots, and an event list that the server's own output repeats.
//
// One device loop (a platform thread) owns the device: it runs the page's commands, reads
// the state and moves the clock. Under --virtual it paces device time to --speed times
// real time (0 stands still, "max" as fast as it goes) and runs "step" commands at once.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/duration.h"
#include "cli/stop_signals.h"
#include "cli/timeline_output.h"
#include "device/handheld.h"
#include "device/run_commands.h"
#include "device/screen_text.h"
#include "device/status_text.h"
#include "panel/panel_audio.h"
#include "panel/panel_hub.h"
#include "panel/panel_server.h"
#include "panel/panel_state.h"
#include "timeline/timeline.h"

namespace devsim {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kDefaultPort = 8097;
// The setup dialog is what the panel shows when the gauge asks for the charge level.
constexpr DWORD kDialogChargeForm = 2;
// A round of the device loop: in real time a wait of this long (a command ends it early);
// under virtual time a host wait, then the clock moves to where the speed puts it.
constexpr DWORD kRealRoundMs = 100;
constexpr auto kPacedRound = std::chrono::milliseconds(50);
// Under "max" and during a step, device time moves by at most this much a round, so that
// the page sees it move and commands are not held up for long.
constexpr long long kLongestRoundMs = 60 * 1000;
// The page gets a new state at most this often unless something happened.
constexpr auto kStateEvery = std::chrono::milliseconds(200);
constexpr double kMaxSpeed = 100000;
constexpr long long kMaxStepMs = 7LL * 24 * 60 * 60 * 1000;

const char kNotes[] =
    "Open the address it prints in a browser. The server's output lists every control the\n"
    "panel used; Ctrl-C stops it. A sound file sent to the panel is at most 32 MiB.\n";

struct ServeOptions {
    int port = kDefaultPort;
    bool virtual_time = false;
    double speed = 1;  // device seconds per real second
    bool max = false;  // as fast as the device allows
    std::string listen = "127.0.0.1";
    std::string token;  // given with --token
    std::optional<DWORD> charge_form = kDialogChargeForm;
    bool log = true;
};

// "2.5", "0", "max": false with the reason when it is none of these.
bool ParseSpeed(const std::string& text, double* speed, bool* max, std::string* why) {
    if (text == "max") {
        *max = true;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const double value = text.empty() ? -1 : std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 ||
        value > kMaxSpeed) {
        *why = "\"" + text + "\" is not a speed (a number from 0 to 100000, or max)";
        return false;
    }
    *speed = value;
    *max = false;
    return true;
}

int RunServe(Context& context, const ServeOptions& options);

Runner DeclareServe(CLI::App& app) {
    auto options = std::make_shared<ServeOptions>();
    AddParsed<int>(
        app, "--port", "N", &options->port,
        [](const std::string& text, int* port, std::string* why) {
            if (text.empty() || text.size() > 5 ||
                text.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(text) > 65535) {
                *why = "takes a port from 0 to 65535, not \"" + text + "\"";
                return false;
            }
            *port = std::stoi(text);
            return true;
        },
        "the port of the panel (default 8097; 0 takes any free port)");
    CLI::Option* virtual_time =
        app.add_flag("--virtual", options->virtual_time,
                     "run on the virtual clock; the panel sets its speed and steps it");
    AddParsed<ServeOptions>(
        app, "--speed", "X|max", options.get(),
        [](const std::string& text, ServeOptions* o, std::string* why) {
            return ParseSpeed(text, &o->speed, &o->max, why);
        },
        "device seconds per real second under --virtual (default 1; 0 stands still, max runs "
        "as fast as the device allows)")
        ->needs(virtual_time);
    AddName(app, "--listen", "ADDR", &options->listen,
            "the address to listen on (default 127.0.0.1; 0.0.0.0 for every address). Away "
            "from this machine's loopback every request must carry the panel's secret token, "
            "which the printed address holds: whoever has that address can drive the device");
    AddParsed<std::string>(
        app, "--token", "TEXT", &options->token,
        [](const std::string& text, std::string* token, std::string* why) {
            if (!CheckPanelToken(text, why)) return false;
            *token = text;
            return true;
        },
        "the token to require (16 to 128 letters, digits, - _ . ~); by default a new one is "
        "made at every start when listening away from loopback");
    AddParsed(app, "--charge-form", "N", &options->charge_form, ChargeFormValue(),
              "how the gauge asks for the charge level (default 2: the setup dialog, answered "
              "on the panel; see devsim run --help)");
    app.add_flag_callback(
        "--no-log", [options] { options->log = false; },
        "leave the battery log as the device's LogEnable says (by default it is on for this "
        "run, for the panel's log and plots)");
    app.footer(kNotes);
    return [options](Context& context) { return RunServe(context, *options); };
}

// Where device time goes under the virtual clock: paced to a speed against real time,
// standing still, as fast as it goes, or a step of a given length at once.
class Pace {
  public:
    Pace(bool virtual_time, double speed, bool max)
        : virtual_(virtual_time), speed_(speed), max_(max) {
        Anchor();
    }

    // One round: waits (on the host, so that the clock stands still meanwhile) and then
    // lets device time move on. A command arriving ends the wait early.
    void Round(PanelHub& hub) {
        if (!virtual_) {
            // Real time goes on by itself; the round ends early for a command.
            hub.WaitForCommand(SteadyClock::now() + std::chrono::milliseconds(kRealRoundMs));
            return;
        }
        if (step_left_ms_ > 0) {
            const long long chunk = std::min(step_left_ms_, kLongestRoundMs);
            Sleep(static_cast<DWORD>(chunk));
            step_left_ms_ -= chunk;
            if (step_left_ms_ == 0) Anchor();
            return;
        }
        if (max_) {
            Sleep(1000);
            return;
        }
        hub.WaitForCommand(SteadyClock::now() + kPacedRound);
        if (speed_ <= 0) return;
        const double real_s =
            std::chrono::duration<double>(SteadyClock::now() - anchor_real_).count();
        const auto target = anchor_device_ + std::chrono::duration_cast<ce::clock::Nanos>(
                                                 std::chrono::duration<double>(real_s * speed_));
        const long long ahead_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(target - ce::clock::Now())
                .count();
        if (ahead_ms > kLongestRoundMs) {
            // The device cannot keep up with this speed: go on from here rather than owe it.
            Sleep(static_cast<DWORD>(kLongestRoundMs));
            Anchor();
        } else if (ahead_ms > 0) {
            Sleep(static_cast<DWORD>(ahead_ms));
        }
    }

    std::string SetSpeed(const std::string& argument, Console& console) {
        if (!virtual_)
            return "the clock runs in real time here (start devsim serve with --virtual)";
        double speed = 0;
        bool max = false;
        std::string why;
        if (!ParseSpeed(argument, &speed, &max, &why)) return why;
        speed_ = speed;
        max_ = max;
        Anchor();
        console.Stamped(max          ? "the clock runs as fast as the device allows"
                        : speed == 0 ? "the clock stands still"
                                     : "the clock runs at " + argument + " times real time");
        return "";
    }

    std::string Step(const std::string& argument, Console& console) {
        if (!virtual_)
            return "the clock runs in real time here (start devsim serve with --virtual)";
        long long ms = 0;
        std::string why;
        if (argument.empty()) return "needs a duration, e.g. \"step 10m\"";
        if (!ParseDuration(argument, std::min(kMaxStepMs, MaxDurationFromNow()), &ms, &why))
            return why;
        step_left_ms_ += ms;
        console.Stamped("the clock steps " + argument + " ahead");
        return "";
    }

    json Describe() const {
        return {{"virtual", virtual_},
                {"speed", max_ ? json("max") : json(virtual_ ? speed_ : 1.0)},
                {"stepping_ms", step_left_ms_}};
    }

  private:
    void Anchor() {
        anchor_real_ = SteadyClock::now();
        anchor_device_ = ce::clock::Now();
    }

    bool virtual_;
    double speed_;
    bool max_;
    long long step_left_ms_ = 0;
    SteadyClock::time_point anchor_real_;
    ce::clock::Nanos anchor_device_{0};
};

// Commands of the page that do not belong to it: they would end or hold the run.
bool NotAPanelControl(const std::string& name) {
    return name == "quit" || name == "wait" || name == "help";
}

// The controls the page may send, as an unknown command's answer lists them: the run's
// commands that are controls of the panel, and the clock's.
std::string PanelControls() {
    std::string list;
    for (const RunCommand& c : RunCommands()) {
        if (NotAPanelControl(c.name)) continue;
        list +=
            std::string(list.empty() ? "" : ", ") + c.name + (*c.argument ? " " : "") + c.argument;
    }
    return list + ", speed X|max, step DURATION";
}

bool IsPanelControl(const std::string& name) {
    if (name == "speed" || name == "step") return true;
    if (NotAPanelControl(name)) return false;
    const std::vector<RunCommand>& commands = RunCommands();
    return std::any_of(commands.begin(), commands.end(),
                       [&](const RunCommand& c) { return name == c.name; });
}

// The stretch of device time the front panel's timeline shows, unless --timeline-last says.
constexpr ce::clock::Nanos kPanelTimeline = std::chrono::seconds(30);

// The token every request must carry: --token's, or away from loopback a new one (the Host
// check cannot tell this server's names there). Empty on loopback without --token. False
// when none could be made.
bool PanelTokenFor(const ServeOptions& options, std::string* token) {
    const bool loopback = IsLoopbackAddress(options.listen);
    *token = options.token;
    if (token->empty() && !loopback) {
        *token = NewPanelToken();
        if (token->empty()) {
            std::fprintf(stderr, "devsim serve: cannot make a token (no random source): %s\n",
                         std::strerror(errno));
            return false;
        }
    }
    if (!loopback)
        std::fprintf(stderr,
                     "devsim serve: note: listening on %s; every request must carry the panel's "
                     "token, which the address below holds: whoever has it can drive this device\n",
                     options.listen.c_str());
    return true;
}

// This run's own folder, for the sound files the page sends and the line output; removed
// with everything in it when the run ends.
class AudioFolder {
  public:
    ~AudioFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    bool Make() {
        std::string path =
            (std::filesystem::temp_directory_path() / "devsim-serve-XXXXXX").string();
        if (!mkdtemp(path.data())) {
            std::fprintf(stderr, "devsim serve: cannot make a folder for the audio files: %s\n",
                         std::strerror(errno));
            return false;
        }
        path_ = path;
        return true;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The recorder the panel's timeline shows, while the recording runs.
class PanelTimeline {
  public:
    // The server's timeline answers: empty until Show.
    void Serve(PanelServerSettings* settings) {
        settings->timeline_json = [this] {
            const timeline::Recorder* recorder = recorder_.load();
            return recorder ? recorder->Json() : std::string("{\"traceEvents\":[]}");
        };
        settings->timeline_vcd = [this] {
            const timeline::Recorder* recorder = recorder_.load();
            return recorder ? recorder->Vcd() : std::string();
        };
    }
    // Shows `recorder` while the returned object lives.
    struct Showing {
        std::atomic<const timeline::Recorder*>& recorder;
        ~Showing() { recorder.store(nullptr); }
    };
    Showing Show(const timeline::Recorder* recorder) {
        recorder_.store(recorder);
        return Showing{recorder_};
    }

  private:
    std::atomic<const timeline::Recorder*> recorder_{nullptr};
};

// The device loop: one platform thread that owns the device. Each round it answers the
// page's commands, follows the battery status (the chart's samples, the server's own
// lines), publishes the state to the page, and lets the clock move.
class DeviceLoop {
  public:
    DeviceLoop(LiveHandheld& unit, PanelHub& hub, Console& console, PanelAudio& audio, Pace& pace,
               const ServeOptions& options, size_t max_upload_bytes)
        : unit_(unit),
          hub_(hub),
          console_(console),
          audio_(audio),
          pace_(pace),
          options_(options),
          max_upload_bytes_(max_upload_bytes),
          control_{unit, console, {}, false, {}},
          calibration_(unit),
          log_(unit.LogFolder()) {}

    // Runs until a stop is asked for; 1 when "BAT1:" could not be read, else 0.
    int Run(const StopSignals& stop) {
        auto published = SteadyClock::now() - kStateEvery;
        while (!stop.Requested()) {
            bool news = AnswerCommands();
            news = transitions_.Print(console_) || news;
            ShowScreenIfChanged(control_);
            audio_.Round(hub_, console_);

            SYSTEM_POWER_STATUS_EX2 status{};
            if (!unit_.ReadStatus(false, &status)) {
                console_.Plain("devsim: reading \"BAT1:\" failed (error " +
                               std::to_string(GetLastError()) + ")");
                return 1;
            }
            news = FollowStatus(status) || news;
            if (news || SteadyClock::now() - published >= kStateEvery) {
                Publish(status);
                published = SteadyClock::now();
            }
            pace_.Round(hub_);
        }
        return 0;
    }

  private:
    // The commands the page sent since the last round, each answered; true when any came.
    bool AnswerCommands() {
        bool any = false;
        PanelHub::Taken taken;
        while (hub_.TakeCommand(&taken)) {
            taken.answer->set_value(Answer(taken.command));
            any = true;
        }
        return any;
    }

    // "" when the command ran, else what was wrong with it.
    std::string Answer(const PanelHub::Command& c) {
        if (c.name == "speed") return pace_.SetSpeed(c.argument, console_);
        if (c.name == "step") return pace_.Step(c.argument, console_);
        if (c.name == "play" && !c.payload.empty())
            return audio_.Play(c.argument, c.payload, console_);
        if (NotAPanelControl(c.name)) return "\"" + c.name + "\" is not a control of the panel";
        if (!IsPanelControl(c.name)) {
            const std::string answer = "unknown command \"" + c.name +
                                       (c.argument.empty() ? "" : " " + c.argument) +
                                       "\" (the panel's controls: " + PanelControls() + ")";
            console_.Plain("devsim: " + answer);
            return answer;
        }
        return RunNamedCommand(control_, c.name, c.argument);
    }

    // A new status record: a sample for the chart, a line when it changed notably, the
    // notices of a missing reading and of the gauge asking for the charge level. True when
    // the record changed.
    bool FollowStatus(const SYSTEM_POWER_STATUS_EX2& status) {
        bool changed = false;
        if (!have_last_ || std::memcmp(&status, &last_, sizeof status) != 0) {
            if (HasReading(status)) hub_.AddSample(SampleOf(status));
            // The server's output follows the readings as devsim run does; the page has its own.
            if (have_last_ && NotableChange(last_, status))
                console_.Plain(DeviceTimeStamp() + " " + DescribeStatus(status));
            changed = true;
        }
        last_ = status;
        have_last_ = true;
        no_reading_.Check(status, unit_, console_);
        if (calibration_.NewRequest(status))
            console_.Stamped("the gauge does not know the charge level and asks for it");
        return changed;
    }

    static PanelSample SampleOf(const SYSTEM_POWER_STATUS_EX2& status) {
        PanelSample sample;
        sample.device_s = DeviceSeconds();
        sample.percent = status.BatteryLifePercent == BATTERY_PERCENTAGE_UNKNOWN
                             ? -1
                             : status.BatteryLifePercent;
        sample.voltage_mv = static_cast<int>(status.BatteryVoltage);
        sample.current_ma = static_cast<int>(status.BatteryCurrent);
        sample.temperature_c = static_cast<int>(status.BatteryTemperature) / 10.0;
        sample.ac_online = status.ACLineStatus == AC_LINE_ONLINE;
        return sample;
    }

    void Publish(const SYSTEM_POWER_STATUS_EX2& status) {
        json state = DeviceState(unit_, status, log_, options_.log);
        state["clock"].update(pace_.Describe());
        state["audio"] = audio_.Describe();
        state["audio"]["max_upload_bytes"] = max_upload_bytes_;
        hub_.PublishState(state.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    LiveHandheld& unit_;
    PanelHub& hub_;
    Console& console_;
    PanelAudio& audio_;
    Pace& pace_;
    const ServeOptions& options_;
    const size_t max_upload_bytes_;
    RunControl control_;
    CalibrationRequests calibration_;
    LatestLogLine log_;
    PowerTransitionNotice transitions_;
    NoReadingNotice no_reading_;
    SYSTEM_POWER_STATUS_EX2 last_{};
    bool have_last_ = false;
};

int RunServe(Context& context, const ServeOptions& options) {
    std::string token;
    if (!PanelTokenFor(options, &token)) return 1;

    // The port first: a port that is taken is told before anything boots.
    AudioFolder audio_folder;
    if (!audio_folder.Make()) return 1;
    PanelServerSettings settings;
    settings.address = options.listen;
    settings.port = options.port;
    settings.token = token;
    settings.log_folder =
        (std::filesystem::path(context.root.empty() ? "." : context.root) / "Battery Logs")
            .string();
    settings.audio_folder = audio_folder.path();
    PanelTimeline panel_timeline;
    panel_timeline.Serve(&settings);
    PanelHub hub;
    PanelServer server(hub, settings);
    std::string error;
    if (!server.Bind(&error)) {
        std::fprintf(stderr, "devsim serve: %s (another --port, or --port 0 for any)\n",
                     error.c_str());
        return 1;
    }

    // A browser that goes away in the middle of an answer must not stop the device.
    StopSignals stop(PipeSignal::kIgnore);
    // The front panel shows the last seconds of the timeline, so serve always records them.
    TimelineOutput timeline(context.timeline, "serve", kPanelTimeline);
    const PanelTimeline::Showing showing = panel_timeline.Show(timeline.recorder());
    LiveHandheld unit;
    if (!unit.Open(context, PackSetup{},
                   options.virtual_time ? ClockChoice::kVirtual : ClockChoice::kReal,
                   RootAccess::kWrite, options.log, options.charge_form))
        return 1;

    Console console(false);
    console.SetEcho([&hub](const std::string& line) { hub.AddEvent(line); });
    server.Start();
    console.Plain("devsim: the front panel is at " +
                  PanelAddress(options.listen, server.Port(), token) + " ; Ctrl-C stops");
    if (options.log) console.Plain("devsim: this run's battery log goes to " + unit.LogFolder());
    PanelAudio audio(unit, audio_folder.path());
    if (!unit.AudioUp()) console.Plain("devsim: " + unit.AudioSummary());
    Pace pace(options.virtual_time, options.speed, options.max);

    DeviceLoop loop(unit, hub, console, audio, pace, options, settings.max_upload_bytes);
    int result = loop.Run(stop);

    hub.Stop();
    server.Stop();
    audio.Stop(console);
    unit.Close();
    console.Stopped();
    if (!timeline.Finish()) result = 1;
    return result;
}

const Command serve{"serve",
                    "boots the handheld and serves its front panel to a browser on this machine",
                    DeclareServe, RunsDevice::kYes};

}  // namespace
}  // namespace devsim
