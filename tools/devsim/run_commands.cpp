// devsim run's commands on standard input.
#include "run_commands.h"

#include <chrono>

#include "console.h"
#include "duration.h"
#include "handheld.h"
#include "ce/kernel.h"

namespace devsim {
namespace {

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string Ac(RunControl& control, const std::string& argument) {
    if (argument != "on" && argument != "off")
        return "say \"ac on\" to plug external power in or \"ac off\" to unplug it";
    const bool present = argument == "on";
    control.unit.SetExternalPower(present);
    control.console.Stamped(present ? "external power plugged in" : "external power unplugged");
    return "";
}

std::string Charge(RunControl& control, const std::string& argument) {
    constexpr const char* kForm = "takes a percent from 0 to 100, e.g. \"charge 60\"";
    if (argument.empty() || argument.size() > 3 ||
        argument.find_first_not_of("0123456789") != std::string::npos)
        return kForm;
    const int value = std::stoi(argument);
    if (value > 100) return kForm;
    if (!control.unit.SetChargePercent(static_cast<BYTE>(value)))
        return "setting the charge level failed (error " + std::to_string(GetLastError()) + ")";
    control.console.Stamped("charge level given: " + std::to_string(value) + "%");
    return "";
}

std::string Wait(RunControl& control, const std::string& argument) {
    if (argument.empty()) return "needs a duration, e.g. \"wait 90s\"";
    long long ms = 0;
    std::string why;
    if (!ParseDuration(argument, MaxDurationFromNow(), &ms, &why)) return why;
    control.hold_until = ce::clock::Now() + std::chrono::milliseconds(ms);
    return "";
}

std::string Quit(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
    control.quit = true;
    return "";
}

std::string Help(RunControl& control, const std::string&) {
    for (const RunCommand& c : RunCommands()) {
        std::string form = c.name;
        if (*c.argument) form += std::string(" ") + c.argument;
        control.console.Plain("  " + form + std::string(form.size() < 16 ? 16 - form.size() : 1, ' ') +
                              c.help);
    }
    return "";
}

const std::vector<RunCommand> kCommands = {
    {"ac", "on|off", "plugs external power in or unplugs it", Ac},
    {"charge", "PERCENT",
     "answers the gauge's question for the charge level, as the setup dialog does", Charge},
    {"wait", "DURATION", "runs the lines after it once that much device time has passed", Wait},
    {"help", "", "lists these commands", Help},
    {"quit", "", "ends the run (so does the end of standard input)", Quit},
};

}  // namespace

const std::vector<RunCommand>& RunCommands() {
    return kCommands;
}

std::string RunCommandSummary() {
    std::string summary;
    for (const RunCommand& c : kCommands) {
        if (!summary.empty()) summary += ", ";
        summary += c.name;
        if (*c.argument) summary += std::string(" ") + c.argument;
    }
    return summary;
}

void RunCommandLine(RunControl& control, const std::string& raw) {
    const std::string line = Trim(raw);
    if (line.empty()) return;
    const size_t space = line.find_first_of(" \t");
    const std::string name = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : Trim(line.substr(space));
    for (const RunCommand& c : kCommands) {
        if (name != c.name) continue;
        const std::string wrong = c.run(control, argument);
        if (!wrong.empty()) control.console.Plain("devsim: " + name + ": " + wrong);
        return;
    }
    control.console.Plain("devsim: unknown command \"" + line + "\" (" + RunCommandSummary() +
                          ")");
}

}  // namespace devsim
