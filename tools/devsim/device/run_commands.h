// The lines that devsim run takes on standard input, as one table: each command has a
// name (the line's first word), the form of its argument, a help text and a handler. To
// add a command, add a row to the table in run_commands.cpp.
//
//   devsim::RunControl control{unit, console};
//   devsim::RunCommandLine(control, "ac on");   // plugs external power in
//   if (control.quit) ...
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ce/battery.h"
#include "ce/clock.h"

namespace devsim {

class Console;
class LiveHandheld;

// What a command line acts on.
struct RunControl {
    LiveHandheld& unit;
    Console& console;
    // Set by "wait": the lines after it run once the device clock has reached this time.
    ce::clock::Nanos hold_until{0};
    bool quit = false;  // "quit": the run ends
    // The screen as last printed (ShowScreenIfChanged).
    std::string screen_shown;
};

struct RunCommand {
    const char* name;      // the first word of the line
    const char* argument;  // its form, for help and messages ("" for none)
    const char* help;
    // Runs the command with the rest of the line (trimmed). Returns what is wrong with
    // the argument, or "" when the command ran.
    std::string (*run)(RunControl& control, const std::string& argument);
};

const std::vector<RunCommand>& RunCommands();
// Runs one line of standard input; a line that is not a command, or whose argument is
// wrong, is answered with a message saying so, which is also returned ("" when the
// command ran). Blank lines do nothing.
std::string RunCommandLine(RunControl& control, const std::string& line);
// The same for a command given by name and argument (the front panel's controls).
std::string RunNamedCommand(RunControl& control, const std::string& name,
                            const std::string& argument);
// "ac on|off, charge PERCENT, ...": the commands as the run's greeting lists them.
std::string RunCommandSummary();

// The gauge asks for the charge level when it does not know it (through the control
// panel, which the simulated handheld only records, or the setup dialog): a run tells the
// person, once it has asked, and again only after the level was known in between. The
// first request comes with the first gauge cycle, so it is read from the gauge's state,
// not from requests counted after the run began.
class CalibrationRequests {
  public:
    explicit CalibrationRequests(LiveHandheld& unit) : unit_(unit) {}
    // True when the gauge has asked since the last call said so. The gauge is asked only
    // when `status` (the record just read) differs from the one of the last call: right
    // after a gauge cycle, so that the question never waits on a cycle that runs.
    bool NewRequest(const SYSTEM_POWER_STATUS_EX2& status);

  private:
    LiveHandheld& unit_;
    SYSTEM_POWER_STATUS_EX2 last_{};
    bool told_ = false;
};

// Tells once, stamped, when a gauge cycle brings no battery reading and why, and again only
// after a reading has come back in between.
class NoReadingNotice {
  public:
    void Check(const SYSTEM_POWER_STATUS_EX2& status, LiveHandheld& unit, Console& console);

  private:
    bool told_ = false;
};

// Suspends and resumes, which the power manager's thread tells: a run prints them from
// its own loop, each stamped with the device time it came. Listens while it lives.
class PowerTransitionNotice {
  public:
    PowerTransitionNotice();
    ~PowerTransitionNotice();
    PowerTransitionNotice(const PowerTransitionNotice&) = delete;
    PowerTransitionNotice& operator=(const PowerTransitionNotice&) = delete;
    // Prints, stamped, the transitions since the last call; true when there was one.
    bool Print(Console& console);

  private:
    std::mutex mutex_;
    std::vector<std::pair<ce::clock::Nanos, const char*>> lines_;
};

}  // namespace devsim
