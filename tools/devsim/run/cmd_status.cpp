// devsim status: boots the handheld with CellWatch, waits for the gauge's first reading
// and prints it. Runs on the virtual clock unless --real is given or the microcontroller
// is behind a host tty, which answers in real time. A status without a reading is a
// failure: it says which port did not answer and exits 1. Works on a read-only device root
// without writing to it.
#include <chrono>
#include <cstdio>
#include <memory>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "device/handheld.h"
#include "device/status_text.h"

namespace devsim {
namespace {

constexpr DWORD kWaitStepMs = 100;
constexpr DWORD kFirstCycleLimitMs = 10000;
// A first cycle without a reading may be a line that was just opened: one more is waited for.
constexpr int kCyclesWithoutReading = 2;

int RunStatus(Context& context, bool real_time) {
    LiveHandheld unit;
    if (!unit.Open(context, PackSetup{},
                   real_time ? ClockChoice::kReal : ClockChoice::kVirtualUnlessTty,
                   RootAccess::kReadOnlyOk))
        return 1;
    SYSTEM_POWER_STATUS_EX2 status{};
    // The record has a battery flag once the first gauge cycle has run.
    for (DWORD waited = 0; waited <= kFirstCycleLimitMs; waited += kWaitStepMs) {
        if (!unit.ReadStatus(true, &status)) {
            std::fprintf(stderr, "devsim: reading \"BAT1:\" failed (error %u)\n", GetLastError());
            return 1;
        }
        if (CycleRan(status)) break;
        Sleep(kWaitStepMs);
    }
    if (!CycleRan(status)) {
        std::fprintf(stderr, "devsim status: no gauge cycle ran within %u ms\n",
                     kFirstCycleLimitMs);
        return 1;
    }
    const DWORD poll_ms = unit.GaugePollIntervalMs();
    for (int cycle = 1; !HasReading(status) && cycle < kCyclesWithoutReading; ++cycle) {
        Sleep(poll_ms);
        if (!unit.ReadStatus(true, &status)) break;
    }
    if (!HasReading(status)) {
        std::fprintf(stderr, "devsim status: no battery reading: %s (%d gauge cycles)\n",
                     unit.NoReadingReason().c_str(), kCyclesWithoutReading);
        return 1;
    }
    std::printf("%s\n", DescribeStatus(status).c_str());
    if (!unit.ChargeKnown())
        std::printf(
            "the gauge does not know the charge level yet: it asks the user for it, and "
            "until then the percent is not a measurement\n");
    return 0;
}

Runner DeclareStatus(CLI::App& app) {
    auto real_time = std::make_shared<bool>(false);
    app.add_flag("--real", *real_time,
                 "run on the real clock (a microcontroller behind a host tty always is); "
                 "without it the virtual clock gets the reading at once");
    return [real_time](Context& context) { return RunStatus(context, *real_time); };
}

const Command status{"status",
                     "boots the handheld and prints one battery status reading; exits 1 when "
                     "the microcontroller gives none",
                     DeclareStatus};

}  // namespace
}  // namespace devsim
