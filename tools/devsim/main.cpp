// devsim: boots the simulated handheld and runs it from the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ce/clock.h"
#include "command.h"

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

void PrintHelp() {
    std::printf(
        "usage: devsim [--root DIR] [--reg FILE]... COMMAND [ARGS]\n\n"
        "Boots the simulated handheld and runs it.\n\n"
        "options for every command:\n");
    std::printf(kCommonOptions, kDefaultRoot);
    std::printf("\ncommands (devsim COMMAND --help for one command's options):\n");
    for (const devsim::Command* c : devsim::Commands())
        std::printf("  %-10s %s\n  %-10s   %s\n", c->name, c->usage, "", c->summary);
}

void PrintCommandHelp(const devsim::Command& c) {
    std::printf("usage: devsim [--root DIR] [--reg FILE]... %s %s\n\n%s\n", c.name, c.usage,
                c.summary);
    if (*c.details) std::printf("\n%s", c.details);
    std::printf("\noptions for every command:\n");
    std::printf(kCommonOptions, kDefaultRoot);
}

bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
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
            // The next argument is taken as the value whatever it looks like: "--root --help" sets
            // the root to "--help" and shows no help.
            if (arg == "--root")
                context.root = argv[++i];
            else if (arg == "--reg-journal")
                context.reg_journal = argv[++i];
            else
                context.reg_files.push_back(argv[++i]);
        } else if (IsHelp(arg)) {
            // Only noted here, and the loop goes on, so "devsim --help status" and "devsim status
            // --help" both print the help of status. A wrong option or command name still ends
            // with 2.
            help = true;
        } else if (command) {
            // Once a command is chosen, whatever main does not take itself goes to the handler
            // unchecked, unknown options included.
            context.args.push_back(arg);
        } else if (arg == "help") {
            // The bare word counts only before a command; after one it is an ordinary argument.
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
        return 0;
    }
    // The same text as for --help, but with exit code 2, so a script notices that nothing was run.
    if (!command) {
        PrintHelp();
        return 2;
    }
    const int status = command->handler(context);
    // Back to real time before the main thread leaves: a library thread that stays blocked
    // for good (the DMA library's interrupt thread) is then no deadlock of virtual time.
    ce::clock::UseRealTime();
    return status;
}
