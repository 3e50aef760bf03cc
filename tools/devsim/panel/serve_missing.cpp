// devsim serve in a build without an HTTP server library: the command is there and says
// why it cannot run.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "cli/command.h"

namespace devsim {
namespace {

int RunServe(Context&) {
    std::fprintf(stderr,
                 "devsim serve: this devsim was built without the front panel (cpp-httplib and "
                 "nlohmann-json were not found at build time)\n");
    return 1;
}

// Whatever it is given, the command says why it cannot run.
Runner DeclareServe(CLI::App& app) {
    app.allow_extras();
    app.prefix_command();
    return RunServe;
}

const Command serve{"serve", "serves the handheld's front panel (not in this build)", DeclareServe};

}  // namespace
}  // namespace devsim
