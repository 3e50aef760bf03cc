// devsim pic --pty: runs the power-management microcontroller model behind a new pty and
// serves it in real time until SIGINT or SIGTERM, so that a driver, a test or a terminal
// program can talk to it over a real tty at 1200 baud (8N1). The model is a battery pack
// (NiMH by default) or the replay of a CSV battery log.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "ce/clock.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "sim/pic/attach.h"
#include "sim/pic/pty_server.h"

namespace devsim {
namespace {

int RunPic(sim::pic::PicConfig config) {
    if (!config.trace_path.empty())
        config.on_ac_change = [](bool present) {
            std::printf("AC %s\n", present ? "present" : "absent");
            std::fflush(stdout);
        };

    // Signals wait for sigwait below; every thread started from here on inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ce::clock::UseRealTime();
    std::string error;
    auto firmware = sim::pic::MakeFirmware(config, &error);
    if (!firmware) {
        std::fprintf(stderr, "devsim pic: %s\n", error.c_str());
        return 1;
    }
    auto server = sim::pic::PtyServer::Start(std::move(firmware), &error);
    if (!server) {
        std::fprintf(stderr, "devsim pic: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", server->SlavePath().c_str());
    std::fflush(stdout);
    // The charger is the model's; the AC line the gauge reads is the other handheld's own
    // board input, which this process cannot reach.
    if (config.pack.external_power)
        std::fprintf(stderr,
                     "devsim pic: the pack charges on external power; the handheld that opens "
                     "%s reads its AC line from its own board, so plug it in there too (\"ac "
                     "on\" in devsim run), or it shows \"charging\" beside \"AC offline\"\n",
                     server->SlavePath().c_str());
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    server.reset();
    std::fprintf(stderr, "devsim pic: stopped\n");
    return 0;
}

// A whole number option that sets part of the model's configuration.
void AddNumber(CLI::App& app, const std::string& name, const char* value_name, long min, long max,
               std::function<void(long)> set, const std::string& help) {
    const ParseValue<long> number = WholeNumber(min, max, "a number");
    app.add_option_function<std::string>(
           name,
           [name, number, set](const std::string& text) {
               long value = 0;
               std::string why;
               if (!number(text, &value, &why)) Refuse(name, why);
               set(value);
           },
           help)
        ->type_name(value_name);
}

Runner DeclarePic(CLI::App& app) {
    auto config = std::make_shared<sim::pic::PicConfig>();
    app.add_flag("--pty")
        ->description("serve the model behind a new pty (the only way it is served)")
        ->required();
    app.add_flag_callback(
        "--alkaline", [config] { config->pack.chemistry = sim::pic::Chemistry::kAlkaline; },
        "an alkaline pack (NiMH by default)");
    AddNumber(app, "--capacity", "MAH", 100, 20000,
              [config](long v) { config->pack.capacity_mah = static_cast<int>(v); },
              "the pack's capacity in mAh");
    AddNumber(app, "--charge", "PCT", 0, 100,
              [config](long v) { config->pack.state_of_charge = static_cast<double>(v) / 100.0; },
              "the pack's state of charge in percent");
    AddNumber(app, "--load", "MA", 0, 5000,
              [config](long v) { config->pack.load_ma = static_cast<int>(v); },
              "the device's draw from the pack in mA");
    app.add_flag_callback(
        "--ac", [config] { config->pack.external_power = true; },
        "the pack charges on external power");
    AddNumber(app, "--version", "N", 0, 0xFFFF,
              [config](long v) { config->pack.version = static_cast<WORD>(v); },
              "the firmware version the model reports");
    AddNumber(app, "--latency", "MS", 0, 10000,
              [config](long v) { config->answer_latency = std::chrono::milliseconds(v); },
              "how long the model takes to answer, in ms");
    CLI::Option* trace =
        app.add_option("--trace", config->trace_path,
                       "answer from a recorded battery log (a .csv file) instead of the pack")
            ->type_name("FILE");
    app.add_flag_callback(
           "--loop", [config] { config->loop_trace = true; },
           "replay the battery log again and again; it needs --trace FILE")
        ->needs(trace);
    return [config](Context&) { return RunPic(*config); };
}

Command pic_command{"pic", "serves the power-management microcontroller model on a new pty",
                    DeclarePic};

}  // namespace
}  // namespace devsim
