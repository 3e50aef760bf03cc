// devsim: boots the simulated handheld and runs it from the command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ce/clock.h"
#include "command.h"
#include "faults.h"
#include "stop_signals.h"

namespace devsim {

namespace {
// Collects the commands, picks one from the command line and runs its handler, whose result
// becomes the exit code. Command objects register themselves during static initialization, before
// main searches the table. The table is a local static, so it exists at the first registration,
// whichever source file is initialized first.
std::vector<const Command*>& Table() {
    static std::vector<const Command*> table;
    return table;
}
}  // namespace

// The table keeps the object's address and the object keeps the bare string pointers, so commands
// must be static objects and their texts must live as long, as string literals do.
Command::Command(const char* n, const char* u, const char* s, Handler h, const char* d)
    : name(n), usage(u), summary(s), handler(h), details(d) {
    Table().push_back(this);
}

const std::vector<const Command*>& Commands() {
    return Table();
}

}  // namespace devsim

namespace {

constexpr const char* kDefaultRoot = "devroot";
// Serves as a printf format whose single %s takes kDefaultRoot, so a literal percent sign added
// here must be doubled.
constexpr const char* kCommonOptions =
    "  --root DIR   device root folder: registry hive, files, logs (default \"%s\")\n"
    "  --reg FILE   a .reg file applied before boot; may be repeated\n"
    "  --reg-journal FILE  appends a line to FILE before and after each registry value\n"
    "               the device writes (\"write KEY\\NAME TYPE:DATA\", then \"stored\" or\n"
    "               \"failed N\"), each on its way to the file as it happens: after a\n"
    "               killed run it tells what the hive last took\n";

constexpr const char* kExitStatus =
    "exit status: 0 done; 1 failed (also when output or a write of the device was lost);\n"
    "2 wrong usage or unusable input files; 128 + N stopped by signal N, after putting back\n"
    "what the command changed (130 for Ctrl-C, 143 for SIGTERM)\n";

void PrintHelp() {
    std::printf(
        "usage: devsim [--root DIR] [--reg FILE]... COMMAND [ARGS]\n"
        "       devsim --version\n\n"
        "Boots the simulated handheld and runs it.\n\n"
        "options for every command:\n");
    std::printf(kCommonOptions, kDefaultRoot);
    std::printf("\ncommands (devsim COMMAND --help for one command's options):\n");
    for (const devsim::Command* c : devsim::Commands())
        std::printf("  %-10s %s\n  %-10s   %s\n", c->name, c->usage, "", c->summary);
    std::printf("\n%s", kExitStatus);
}

// The commands that run the device take the timeline options.
bool TakesTimeline(const devsim::Command& c) {
    for (const char* name : {"run", "play", "replay", "soak", "serve"})
        if (std::strcmp(c.name, name) == 0) return true;
    return false;
}

void PrintCommandHelp(const devsim::Command& c) {
    std::printf("usage: devsim [--root DIR] [--reg FILE]... %s %s\n\n%s\n", c.name, c.usage,
                c.summary);
    if (*c.details) std::printf("\n%s", c.details);
    if (TakesTimeline(c)) std::printf("\ntimeline options:\n%s", devsim::kTimelineHelp);
    std::printf("\noptions for every command:\n");
    std::printf(kCommonOptions, kDefaultRoot);
    std::printf("\n%s", kExitStatus);
}

bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

// What was printed must have reached standard output: a write that failed on the way, or
// at the last flush or the close, is an error even when the command itself went well.
bool StandardOutputWhole() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_errno = errno;
    const bool clean = !std::ferror(stdout);
    errno = 0;
    const bool closed = std::fclose(stdout) == 0;
    const int close_errno = errno;
    if (flushed && clean && closed) return true;
    const int why = flush_errno ? flush_errno : close_errno;
    std::fprintf(stderr, "devsim: what this command printed did not all reach standard output%s%s\n",
                 why ? ": " : "", why ? std::strerror(why) : "");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    devsim::Context context;
    context.root = kDefaultRoot;
    const devsim::Command* command = nullptr;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The common options are taken before or after the command name.
        if (arg == "--root" || arg == "--reg" || arg == "--reg-journal") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "devsim: %s needs a value\n", arg.c_str());
                return 2;
            }
            if (std::string(argv[i + 1]).empty()) {
                std::fprintf(stderr, "devsim: %s needs a value (an empty name is none)\n",
                             arg.c_str());
                return 2;
            }
            if (arg == "--root")
                context.root = argv[++i];
            else if (arg == "--reg-journal")
                context.reg_journal = argv[++i];
            else
                context.reg_files.push_back(argv[++i]);
        } else if (IsHelp(arg)) {
            help = true;
        } else if (arg == "--version" && !command) {
            std::printf("devsim %s\n", DEVSIM_VERSION);
            return StandardOutputWhole() ? 0 : 1;
        } else if (command) {
            context.args.push_back(arg);
        } else if (arg == "help") {
            help = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "devsim: unknown option \"%s\" (see devsim --help)\n",
                         arg.c_str());
            return 2;
        } else {
            for (const devsim::Command* c : devsim::Commands())
                if (arg == c->name) command = c;
            if (!command) {
                std::fprintf(stderr, "devsim: unknown command \"%s\" (see devsim --help)\n",
                             arg.c_str());
                return 2;
            }
        }
    }
    if (help) {
        if (command)
            PrintCommandHelp(*command);
        else
            PrintHelp();
        return StandardOutputWhole() ? 0 : 1;
    }
    if (!command) {
        PrintHelp();
        return 2;
    }
    if (TakesTimeline(*command)) {
        std::string error;
        if (!devsim::TakeTimelineOptions(&context.args, &context.timeline, &error)) {
            std::fprintf(stderr, "devsim %s: %s\n", command->name, error.c_str());
            return 2;
        }
        // The timeline's track of the command's own thread.
        ce::clock::SetThreadName(std::string("devsim ") + command->name);
    }
    int status = 1;
    try {
        status = command->handler(context);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "devsim %s: out of memory\n", command->name);
        status = 1;
    }
    // Back to real time before the main thread leaves: a library thread that stays blocked
    // for good (the DMA library's interrupt thread) is then no deadlock of virtual time.
    ce::clock::UseRealTime();
    // A failure told on the way (a write of the device that did not reach the disk, a
    // setting that could not be put back) fails a command that would have ended well.
    if (status == 0 && devsim::FaultCount() > 0) status = 1;
    // A stop by a signal is told the same way by every command.
    if (const int signal = devsim::StopSignalReceived()) status = 128 + signal;
    if (!StandardOutputWhole() && status == 0) status = 1;
    return status;
}
