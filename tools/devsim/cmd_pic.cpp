// devsim pic --pty: runs the power-management microcontroller model behind a new pty and
// serves it in real time until SIGINT or SIGTERM, so that a driver, a test or a terminal
// program can talk to it over a real tty at 1200 baud (8N1). The model is a battery pack
// (NiMH by default) or the replay of a CSV battery log.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ce/clock.h"
#include "command.h"
#include "sim/pic/attach.h"
#include "sim/pic/pty_server.h"

namespace devsim {
namespace {

constexpr const char* kUsage =
    "--pty [--alkaline] [--capacity MAH] [--charge PCT] [--load MA] [--ac] [--version N] "
    "[--latency MS] [--trace FILE [--loop]]";

// A decimal number, or hexadecimal after "0x"; a leading zero does not make it octal, so
// "--charge 050" is 50 percent.
bool ParseInt(const std::string& text, long min, long max, long* value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    if (*digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

int RunPic(Context& context) {
    sim::pic::PicConfig config;
    bool pty = false;
    const auto& args = context.args;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        long value = 0;
        auto number = [&](long min, long max) {
            if (!has_value || !ParseInt(args[i + 1], min, max, &value)) {
                std::fprintf(stderr, "devsim pic: %s needs a number from %ld to %ld\n", arg.c_str(),
                             min, max);
                return false;
            }
            ++i;
            return true;
        };
        if (arg == "--pty") {
            pty = true;
        } else if (arg == "--alkaline") {
            config.pack.chemistry = sim::pic::Chemistry::kAlkaline;
        } else if (arg == "--ac") {
            config.pack.external_power = true;
        } else if (arg == "--loop") {
            config.loop_trace = true;
        } else if (arg == "--capacity") {
            if (!number(100, 20000)) return 2;
            config.pack.capacity_mah = static_cast<int>(value);
        } else if (arg == "--charge") {
            if (!number(0, 100)) return 2;
            config.pack.state_of_charge = static_cast<double>(value) / 100.0;
        } else if (arg == "--load") {
            if (!number(0, 5000)) return 2;
            config.pack.load_ma = static_cast<int>(value);
        } else if (arg == "--version") {
            if (!number(0, 0xFFFF)) return 2;
            config.pack.version = static_cast<WORD>(value);
        } else if (arg == "--latency") {
            if (!number(0, 10000)) return 2;
            config.answer_latency = std::chrono::milliseconds(value);
        } else if (arg == "--trace") {
            if (!has_value) {
                std::fprintf(stderr, "devsim pic: --trace needs a battery log (a .csv file)\n");
                return 2;
            }
            config.trace_path = args[++i];
        } else {
            std::fprintf(stderr, "devsim pic: unknown argument \"%s\"\nusage: devsim pic %s\n",
                         arg.c_str(), kUsage);
            return 2;
        }
    }
    if (!pty) {
        std::fprintf(stderr, "usage: devsim pic %s\n", kUsage);
        return 2;
    }
    if (config.loop_trace && config.trace_path.empty()) {
        std::fprintf(stderr, "devsim pic: --loop replays a battery log again and again; it needs "
                             "--trace FILE\n");
        return 2;
    }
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

Command pic_command{"pic", kUsage, "serves the power-management microcontroller model on a new pty",
                    RunPic};

}  // namespace
}  // namespace devsim
