// devsim run's commands on standard input.
#include "run_commands.h"

#include <chrono>

#include "ce/kernel.h"
#include "ce/strings.h"
#include "ce_automation/window_automation.h"
#include "console.h"
#include "duration.h"
#include "handheld.h"
#include "screen_text.h"
#include "sim/board/board.h"

namespace devsim {
namespace {

// Spaces, tabs and a carriage return are cut from both ends, so a line from a script with CRLF
// endings parses like one typed at a terminal. Blank text gives "".
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    // Some kept character exists at this point, so find_last_not_of can't return npos and the
    // length is at least 1.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Like each handler in kCommands, it returns "" when the command was carried out and otherwise the
// text that RunCommandLine prints after the command's name. The words are matched exactly, so "ON"
// gets the usage text.
std::string Ac(RunControl& control, const std::string& argument) {
    if (argument != "on" && argument != "off")
        return "say \"ac on\" to plug external power in or \"ac off\" to unplug it";
    const bool present = argument == "on";
    control.unit.SetExternalPower(present);
    control.console.Stamped(present ? "external power plugged in" : "external power unplugged");
    return "";
}

namespace automation = ce::automation;

// The dialog in front (a message box before the setup dialog under it), or null.
HWND FrontDialog() {
    // Takes the list by value and hands out only the window handle, null when nothing is open;
    // callers test for null before sending input.
    const auto dialogs = automation::Dialogs();
    return dialogs.empty() ? nullptr : dialogs.front().window;
}

// Skips message boxes, so the setup dialog is found even with a box in front of it. Charge relies
// on this to choose between the dialog and the direct call.
HWND SetupDialog() {
    for (const auto& d : automation::Dialogs())
        if (!d.message_box) return d.window;
    return nullptr;
}

// Accepts one to five digits and nothing else, so the largest value is 99999 and std::stoi can
// neither throw nor overflow. *id is written only on success.
bool ParseId(const std::string& text, int* id) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = std::stoi(text);
    return true;
}

// The outcome of one input on the screen: "" when it was taken.
std::string Outcome(RunControl& control, automation::Result result) {
    // Runs before the result is looked at, so a failed input shows a changed screen too. The run
    // loop may take several queued lines before its own call, and this one shows the screens in
    // between.
    ShowScreenIfChanged(control);
    return result == automation::Result::kOk ? "" : automation::Describe(result);
}

std::string Click(RunControl& control, const std::string& argument) {
    int id = 0;
    if (!ParseId(argument, &id)) return "takes a control id, e.g. \"click 1002\"";
    HWND dialog = FrontDialog();
    if (!dialog) return "no dialog is open";
    return Outcome(control, automation::Click(dialog, id));
}

// Splits at the first space: "1006 3000" gives id 1006 and the value "3000". The value may itself
// contain spaces.
std::string Set(RunControl& control, const std::string& argument) {
    const size_t space = argument.find(' ');
    int id = 0;
    if (space == std::string::npos || !ParseId(argument.substr(0, space), &id))
        return "takes a field id and its value, e.g. \"set 1006 3000\"";
    HWND dialog = FrontDialog();
    if (!dialog) return "no dialog is open";
    // RunCommandLine has trimmed the argument, so a character other than a space follows this one
    // and the search can't return npos. Extra spaces before the value are dropped.
    const std::string value = argument.substr(argument.find_first_not_of(' ', space));
    return Outcome(control, automation::TypeText(dialog, id, ce::FromUtf8(value)));
}

// Goes to whatever is in front: with a message box over the setup dialog, the first "ok" answers
// the box and it takes another to reach the dialog.
std::string Ok(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
    HWND dialog = FrontDialog();
    if (!dialog) return "no dialog is open";
    return Outcome(control, automation::Click(dialog, IDOK));
}

std::string Key(RunControl& control, const std::string& argument) {
    // The word is checked before the dialog, so a wrong key name gets the usage text even when no
    // dialog is open.
    automation::Key key{};
    if (argument == "escape")
        key = automation::Key::kEscape;
    else if (argument == "enter")
        key = automation::Key::kEnter;
    else
        return "takes \"escape\" or \"enter\"";
    HWND dialog = FrontDialog();
    if (!dialog) return "no dialog is open";
    return Outcome(control, automation::PressKey(dialog, key));
}

std::string PowerFail(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
    // Printed before the line drops, so the message precedes whatever the power failure causes.
    // Its "2 s" repeats the duration passed below; change both together.
    control.console.Stamped("main power fails (the power-good line is low for 2 s)");
    control.unit.Board()->RaisePowerFail(std::chrono::seconds(2));
    return "";
}

std::string Glitch(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
    control.console.Stamped("main power glitches (the power-good line is low for 2 ms)");
    control.unit.Board()->RaisePowerGlitch(std::chrono::milliseconds(2));
    return "";
}

std::string Charge(RunControl& control, const std::string& argument) {
    constexpr const char* kForm = "takes a percent from 0 to 100, e.g. \"charge 60\"";
    // At most three digits keeps std::stoi in range; 101 to 999 pass here and are turned away by
    // the check on the value.
    if (argument.empty() || argument.size() > 3 ||
        argument.find_first_not_of("0123456789") != std::string::npos)
        return kForm;
    const int value = std::stoi(argument);
    if (value > 100) return kForm;
    // With the setup dialog up, the percent is entered there as a person would: the
    // custom choice, the charge field, OK.
    if (HWND dialog = SetupDialog()) {
        // The braced list is evaluated left to right before the loop body runs, which keeps the
        // inputs in the order the dialog needs. The loop then reports the first result that isn't
        // kOk.
        for (automation::Result r :
             {automation::Click(dialog, 1003), automation::TypeText(dialog, 1004, ce::FromUtf8(argument)),
              automation::Click(dialog, IDOK)})
            if (r != automation::Result::kOk) return Outcome(control, r);
        // The success path doesn't go through Outcome, so the screen is shown here, before the
        // check for a message box.
        ShowScreenIfChanged(control);
        // A capacity out of the dialog's range (one set through the control panel, say)
        // makes OK answer with the message box, and the dialog stays open.
        if (auto box = automation::FrontMessageBox())
            return "the setup dialog did not take it: " + ce::ToUtf8(box->message) +
                   " (answer the message box with ok)";
        control.console.Stamped("charge level entered in the setup dialog: " + argument + "%");
        return "";
    }
    // With no setup dialog up, the level goes straight to the device. The value is 0 to 100 here,
    // so the cast to BYTE loses nothing.
    if (!control.unit.SetChargePercent(static_cast<BYTE>(value)))
        return "setting the charge level failed (error " + std::to_string(GetLastError()) + ")";
    control.console.Stamped("charge level given: " + std::to_string(value) + "%");
    return "";
}

// Doesn't sleep: it sets the time before which the run loop takes no further line, while status
// reading goes on. "wait 90s" puts hold_until 90000 ms after the current device time.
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
    // The run loop tests this before taking another line, so lines queued after "quit" are not
    // run.
    control.quit = true;
    return "";
}

std::string Help(RunControl& control, const std::string&) {
    // Goes through RunCommands() because kCommands is defined further down, and its initializer
    // needs Help.
    for (const RunCommand& c : RunCommands()) {
        std::string form = c.name;
        if (*c.argument) form += std::string(" ") + c.argument;
        // Pads the form to 16 characters, with at least one space: "ac on|off" has 9 and gets 7
        // spaces, "key escape|enter" has exactly 16 and gets one.
        control.console.Plain("  " + form + std::string(form.size() < 16 ? 16 - form.size() : 1, ' ') +
                              c.help);
    }
    return "";
}

// The order here is the order in the help and the summary. An empty argument string means the form
// shows the name alone; it does not make the handler refuse an argument.
const std::vector<RunCommand> kCommands = {
    {"ac", "on|off", "plugs external power in or unplugs it", Ac},
    {"charge", "PERCENT",
     "answers the gauge's question for the charge level (fills in and confirms the setup "
     "dialog when it is up)",
     Charge},
    {"wait", "DURATION", "runs the lines after it once that much device time has passed", Wait},
    {"click", "ID", "clicks a control of the dialog in front", Click},
    {"set", "ID VALUE", "types VALUE into a field of the dialog in front", Set},
    {"ok", "", "clicks OK in the dialog or message box in front", Ok},
    {"key", "escape|enter", "presses a key in the dialog in front", Key},
    {"powerfail", "", "main power fails: the device suspends and resumes", PowerFail},
    {"glitch", "", "a short drop of main power, which the driver is to ignore", Glitch},
    {"help", "", "lists these commands", Help},
    {"quit", "", "ends the run (so does the end of standard input)", Quit},
};

}  // namespace

const std::vector<RunCommand>& RunCommands() {
    return kCommands;
}

// Joins the forms with commas, as in "ac on|off, charge PERCENT, wait DURATION"; used for the
// run's opening line and for the answer to an unknown command.
std::string RunCommandSummary() {
    std::string summary;
    for (const RunCommand& c : kCommands) {
        if (!summary.empty()) summary += ", ";
        summary += c.name;
        if (*c.argument) summary += std::string(" ") + c.argument;
    }
    return summary;
}

// Splits a line into name and argument and runs the matching handler: "  set 1006 3000\r" becomes
// "set" and "1006 3000". Blank lines do nothing.
void RunCommandLine(RunControl& control, const std::string& raw) {
    const std::string line = Trim(raw);
    if (line.empty()) return;
    const size_t space = line.find_first_of(" \t");
    // With no blank in the line, space is npos and substr takes the whole line as the name.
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
