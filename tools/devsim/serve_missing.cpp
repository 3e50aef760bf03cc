// devsim serve in a build without an HTTP server library: the command is there and says
// why it cannot run.
#include <cstdio>

#include "command.h"

namespace devsim {
namespace {

int RunServe(Context&) {
    std::fprintf(stderr,
                 "devsim serve: this devsim was built without the front panel (cpp-httplib and "
                 "nlohmann-json were not found at build time)\n");
    return 1;
}

const Command serve{"serve", "[--port N] [--virtual] [--speed X] [--listen ADDR]",
                    "serves the handheld's front panel (not in this build)", RunServe};

}  // namespace
}  // namespace devsim
