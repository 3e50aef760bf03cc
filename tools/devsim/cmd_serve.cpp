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
#include "command.h"
#include "command_line.h"
#include "console.h"
#include "duration.h"
#include "handheld.h"
#include "panel_audio.h"
#include "panel_hub.h"
#include "timeline/timeline.h"
#include "timeline_output.h"
#include "panel_server.h"
#include "panel_state.h"
#include "run_commands.h"
#include "screen_text.h"
#include "status_text.h"
#include "stop_signals.h"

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
    double speed = 1;          // device seconds per real second
    bool max = false;          // as fast as the device allows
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
    CLI::Option* virtual_time = app.add_flag(
        "--virtual", options->virtual_time,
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
            std::chrono::duration_cast<std::chrono::milliseconds>(target - ce::clock::Now()).count();
        if (ahead_ms > kLongestRoundMs) {
            // The device cannot keep up with this speed: go on from here rather than owe it.
            Sleep(static_cast<DWORD>(kLongestRoundMs));
            Anchor();
        } else if (ahead_ms > 0) {
            Sleep(static_cast<DWORD>(ahead_ms));
        }
    }

    std::string SetSpeed(const std::string& argument, Console& console) {
        if (!virtual_) return "the clock runs in real time here (start devsim serve with --virtual)";
        double speed = 0;
        bool max = false;
        std::string why;
        if (!ParseSpeed(argument, &speed, &max, &why)) return why;
        speed_ = speed;
        max_ = max;
        Anchor();
        console.Stamped(max    ? "the clock runs as fast as the device allows"
                        : speed == 0 ? "the clock stands still"
                                     : "the clock runs at " + argument + " times real time");
        return "";
    }

    std::string Step(const std::string& argument, Console& console) {
        if (!virtual_) return "the clock runs in real time here (start devsim serve with --virtual)";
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
        list += std::string(list.empty() ? "" : ", ") + c.name + (*c.argument ? " " : "") + c.argument;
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

int RunServe(Context& context, const ServeOptions& options) {
    const bool loopback = IsLoopbackAddress(options.listen);
    // Away from loopback the Host check cannot tell this server's names: a secret token,
    // printed once in the address to open, keeps other pages and hosts out.
    std::string token = options.token;
    if (token.empty() && !loopback) {
        token = NewPanelToken();
        if (token.empty()) {
            std::fprintf(stderr, "devsim serve: cannot make a token (no random source): %s\n",
                         std::strerror(errno));
            return 1;
        }
    }
    if (!loopback)
        std::fprintf(stderr,
                     "devsim serve: note: listening on %s; every request must carry the panel's "
                     "token, which the address below holds: whoever has it can drive this device\n",
                     options.listen.c_str());

    // The port first: a port that is taken is told before anything boots.
    PanelServerSettings settings;
    settings.address = options.listen;
    settings.port = options.port;
    settings.token = token;
    settings.log_folder =
        (std::filesystem::path(context.root.empty() ? "." : context.root) / "Battery Logs").string();
    // This run's own folder, for the sound files the page sends and the line output.
    std::string audio_folder =
        (std::filesystem::temp_directory_path() / "devsim-serve-XXXXXX").string();
    if (!mkdtemp(audio_folder.data())) {
        std::fprintf(stderr, "devsim serve: cannot make a folder for the audio files: %s\n",
                     std::strerror(errno));
        return 1;
    }
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_audio_folder{audio_folder};
    settings.audio_folder = audio_folder;
    // The panel's timeline, once the recording runs.
    std::atomic<const timeline::Recorder*> panel_timeline{nullptr};
    settings.timeline_json = [&panel_timeline] {
        const timeline::Recorder* recorder = panel_timeline.load();
        return recorder ? recorder->Json() : std::string("{\"traceEvents\":[]}");
    };
    settings.timeline_vcd = [&panel_timeline] {
        const timeline::Recorder* recorder = panel_timeline.load();
        return recorder ? recorder->Vcd() : std::string();
    };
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
    panel_timeline.store(timeline.recorder());
    struct Forget {
        std::atomic<const timeline::Recorder*>& recorder;
        ~Forget() { recorder.store(nullptr); }
    } forget{panel_timeline};
    LiveHandheld unit;
    if (!unit.Open(context, PackSetup{},
                   options.virtual_time ? ClockChoice::kVirtual : ClockChoice::kReal,
                   RootAccess::kWrite, options.log, options.charge_form))
        return 1;

    Console console(false);
    console.SetEcho([&hub](const std::string& line) { hub.AddEvent(line); });

    PowerTransitionNotice transitions;

    server.Start();
    console.Plain("devsim: the front panel is at " +
                  PanelAddress(options.listen, server.Port(), token) + " ; Ctrl-C stops");
    if (options.log) console.Plain("devsim: this run's battery log goes to " + unit.LogFolder());

    PanelAudio audio(unit, audio_folder);
    if (!unit.AudioUp()) console.Plain("devsim: " + unit.AudioSummary());
    Pace pace(options.virtual_time, options.speed, options.max);
    RunControl control{unit, console, {}, false, {}};
    CalibrationRequests calibration(unit);
    LatestLogLine log(unit.LogFolder());
    SYSTEM_POWER_STATUS_EX2 last{};
    bool have_last = false;
    NoReadingNotice no_reading;
    int result = 0;
    auto published = SteadyClock::now() - kStateEvery;
    while (!stop.Requested()) {
        bool news = false;
        PanelHub::Taken taken;
        while (hub.TakeCommand(&taken)) {
            const PanelHub::Command& c = taken.command;
            std::string answer;
            if (c.name == "speed") {
                answer = pace.SetSpeed(c.argument, console);
            } else if (c.name == "step") {
                answer = pace.Step(c.argument, console);
            } else if (c.name == "play" && !c.payload.empty()) {
                answer = audio.Play(c.argument, c.payload, console);
            } else if (NotAPanelControl(c.name)) {
                answer = "\"" + c.name + "\" is not a control of the panel";
            } else if (!IsPanelControl(c.name)) {
                answer = "unknown command \"" + c.name + (c.argument.empty() ? "" : " " + c.argument) +
                         "\" (the panel's controls: " + PanelControls() + ")";
                console.Plain("devsim: " + answer);
            } else {
                answer = RunNamedCommand(control, c.name, c.argument);
            }
            taken.answer->set_value(answer);
            news = true;
        }
        news = transitions.Print(console) || news;
        ShowScreenIfChanged(control);
        audio.Round(hub, console);

        SYSTEM_POWER_STATUS_EX2 status{};
        if (!unit.ReadStatus(false, &status)) {
            console.Plain("devsim: reading \"BAT1:\" failed (error " + std::to_string(GetLastError()) +
                          ")");
            result = 1;
            break;
        }
        if (!have_last || std::memcmp(&status, &last, sizeof status) != 0) {
            if (HasReading(status)) {
                PanelSample sample;
                sample.device_s = DeviceSeconds();
                sample.percent = status.BatteryLifePercent == BATTERY_PERCENTAGE_UNKNOWN
                                     ? -1
                                     : status.BatteryLifePercent;
                sample.voltage_mv = static_cast<int>(status.BatteryVoltage);
                sample.current_ma = static_cast<int>(status.BatteryCurrent);
                sample.temperature_c = static_cast<int>(status.BatteryTemperature) / 10.0;
                sample.ac_online = status.ACLineStatus == AC_LINE_ONLINE;
                hub.AddSample(sample);
            }
            // The server's output follows the readings as devsim run does; the page has its own.
            if (have_last && NotableChange(last, status))
                console.Plain(DeviceTimeStamp() + " " + DescribeStatus(status));
            news = true;
        }
        last = status;
        have_last = true;
        no_reading.Check(status, unit, console);
        if (calibration.NewRequest(status))
            console.Stamped("the gauge does not know the charge level and asks for it");

        if (news || SteadyClock::now() - published >= kStateEvery) {
            json state = DeviceState(unit, status, log, options.log);
            state["clock"].update(pace.Describe());
            state["audio"] = audio.Describe();
            state["audio"]["max_upload_bytes"] = settings.max_upload_bytes;
            hub.PublishState(state.dump(-1, ' ', false, json::error_handler_t::replace));
            published = SteadyClock::now();
        }
        pace.Round(hub);
    }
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
