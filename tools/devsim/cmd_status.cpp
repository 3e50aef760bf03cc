// devsim status: boots the handheld with CellWatch, waits for the first gauge cycle and
// prints one battery status reading. Runs on the virtual clock unless --real is given.
#include <chrono>
#include <cstdio>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "cmd_run.h"

namespace devsim {
namespace {

constexpr DWORD kWaitStepMs = 100;
constexpr DWORD kFirstCycleLimitMs = 10000;

int RunStatus(Context& context) {
    bool real_time = false;
    for (const std::string& arg : context.args) {
        if (arg == "--real") {
            real_time = true;
        } else {
            std::fprintf(stderr, "usage: devsim status [--real]\n");
            return 2;
        }
    }
    if (!real_time) ce::clock::UseVirtualTime();

    LiveHandheld unit;
    if (!unit.Open(context, PackSetup{})) return 1;
    SYSTEM_POWER_STATUS_EX2 status{};
    // The record has a battery flag once the first gauge cycle has run.
    for (DWORD waited = 0; waited <= kFirstCycleLimitMs; waited += kWaitStepMs) {
        if (!unit.ReadStatus(true, &status)) {
            std::fprintf(stderr, "devsim: reading \"BAT1:\" failed (error %u)\n", GetLastError());
            return 1;
        }
        if (status.BatteryFlag != 0) break;
        Sleep(kWaitStepMs);
    }
    if (status.BatteryFlag == 0) {
        std::fprintf(stderr, "devsim: no gauge cycle ran within %u ms\n", kFirstCycleLimitMs);
        return 1;
    }
    std::printf("%s\n", DescribeStatus(status).c_str());
    if (!unit.ChargeKnown())
        std::printf(
            "the gauge does not know the charge level yet: it asks the user for it, and "
            "until then the percent is not a measurement\n");
    return 0;
}

const Command status{"status", "[--real]",
                     "boots the handheld and prints one battery status reading", RunStatus};

}  // namespace
}  // namespace devsim
