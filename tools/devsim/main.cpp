// devsim: boots the simulated handheld and runs it from the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"

namespace devsim {

namespace {
std::vector<const Command*>& Table() {
    static std::vector<const Command*> table;
    return table;
}
}  // namespace

Command::Command(const char* n, const char* u, const char* s, Handler h)
    : name(n), usage(u), summary(s), handler(h) {
    Table().push_back(this);
}

const std::vector<const Command*>& Commands() {
    return Table();
}

}  // namespace devsim

namespace {

constexpr const char* kDefaultRoot = "devroot";

void PrintHelp() {
    std::printf(
        "usage: devsim [--root DIR] [--reg FILE]... COMMAND [ARGS]\n\n"
        "Boots the simulated handheld and runs it.\n\n"
        "options for every command:\n"
        "  --root DIR   device root folder: registry hive, files, logs (default \"%s\")\n"
        "  --reg FILE   a .reg file applied before boot; may be repeated\n\n"
        "commands:\n",
        kDefaultRoot);
    for (const devsim::Command* c : devsim::Commands())
        std::printf("  %-10s %s\n  %-10s   %s\n", c->name, c->usage, "", c->summary);
}

}  // namespace

int main(int argc, char** argv) {
    devsim::Context context;
    context.root = kDefaultRoot;
    const devsim::Command* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The common options are taken before or after the command name.
        if (arg == "--root" || arg == "--reg") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "devsim: %s needs a value\n", arg.c_str());
                return 2;
            }
            if (arg == "--root")
                context.root = argv[++i];
            else
                context.reg_files.push_back(argv[++i]);
        } else if (command) {
            context.args.push_back(arg);
        } else if (arg == "--help" || arg == "-h" || arg == "help") {
            PrintHelp();
            return 0;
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
    if (!command) {
        PrintHelp();
        return 2;
    }
    return command->handler(context);
}
