// devsim run's commands on standard input.
#include "device/run_commands.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "ce/kernel.h"
#include "ce/power.h"
#include "ce/process.h"
#include "ce/strings.h"
#include "ce_automation/window_automation.h"
#include "cli/console.h"
#include "cli/duration.h"
#include "device/handheld.h"
#include "device/screen_text.h"
#include "sim/board/board.h"
#include "sim/pic/firmware.h"

namespace devsim {
namespace {

// Takes blanks, tabs and a trailing carriage return off both ends, so input with CRLF line ends
// reads like any other: "\t set 5 7 \r" becomes "set 5 7", its inner spaces kept. Text of nothing
// but such characters gives "", decided first because there would be no start position for the
// cut.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Like every command here it answers "" when done, or else the reason it was refused;
// RunNamedCommand puts the command's name before that reason and prints it. The argument has to
// match exactly, so "ac ON" is refused and changes nothing.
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
    const auto dialogs = automation::Dialogs();
    return dialogs.empty() ? nullptr : dialogs.front().window;
}

// The first dialog that is no message box, so one lying in front is passed over. Charge needs the
// dialog with the charge field, where the other screen commands act on whatever FrontDialog
// returns. Null when only message boxes, or nothing, are open.
HWND SetupDialog() {
    for (const auto& d : automation::Dialogs())
        if (!d.message_box) return d.window;
    return nullptr;
}

// Accepts one to five digits and nothing else, no sign or space. The length limit keeps std::stoi
// from ever throwing for overflow (99999 is the largest value); *id is left alone on a refusal.
bool ParseId(const std::string& text, int* id) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = std::stoi(text);
    return true;
}

// The outcome of one input on the screen: "" when it was taken.
std::string Outcome(RunControl& control, automation::Result result) {
    // The screen is shown before the result is judged, so a refused input also reveals any change
    // on it.
    ShowScreenIfChanged(control);
    return result == automation::Result::kOk ? "" : automation::Describe(result);
}

// The id is checked before the dialog is looked for, so a malformed command gets the usage text
// even with no dialog open.
std::string Click(RunControl& control, const std::string& argument) {
    int id = 0;
    if (!ParseId(argument, &id)) return "takes a control id, e.g. \"click 1002\"";
    HWND dialog = FrontDialog();
    if (!dialog) return "no dialog is open";
    return Outcome(control, automation::Click(dialog, id));
}

// Splits at the first blank: "1006 3000" gives the id 1006 and the value "3000". The argument must
// come trimmed, as RunCommandLine passes it, so that a value follows the blank. A tab between the
// two does not count as a separator.
std::string Set(RunControl& control, const std::string& argument) {
    const size_t space = argument.find(' ');
    int id = 0;
    if (space == std::string::npos || !ParseId(argument.substr(0, space), &id))
        return "takes a field id and its value, e.g. \"set 1006 3000\"";
    HWND dialog = FrontDialog();
    if (!dialog) return "no dialog is open";
    // Skips a run of blanks before the value but keeps those inside it, so a value may hold
    // several words.
    const std::string value = argument.substr(argument.find_first_not_of(' ', space));
    return Outcome(control, automation::TypeText(dialog, id, ce::FromUtf8(value)));
}

// Clicks the button with the id IDOK in the front dialog, so a message box is answered before the
// setup dialog beneath it.
std::string Ok(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
    HWND dialog = FrontDialog();
    if (!dialog) return "no dialog is open";
    return Outcome(control, automation::Click(dialog, IDOK));
}

std::string Key(RunControl& control, const std::string& argument) {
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

// The same power-good line as in Glitch, held low a thousand times longer: 2 s here against 2 ms
// there.
std::string PowerFail(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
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

// At most three digits are let through, so std::stoi cannot overflow, and the check against 100
// makes the later cast to BYTE lossless: "100" passes, "101" and "1000" get the usage text.
std::string Charge(RunControl& control, const std::string& argument) {
    constexpr const char* kForm = "takes a percent from 0 to 100, e.g. \"charge 60\"";
    if (argument.empty() || argument.size() > 3 ||
        argument.find_first_not_of("0123456789") != std::string::npos)
        return kForm;
    const int value = std::stoi(argument);
    if (value > 100) return kForm;
    // With the setup dialog up, the percent is entered there as a person would: the
    // custom choice, the charge field, OK.
    if (HWND dialog = SetupDialog()) {
        // The braced list is built in full, from left to right, before the loop body runs. All
        // three inputs are therefore made first, in the order the dialog needs, and the loop then
        // reports the first one that was refused.
        for (automation::Result r :
             {automation::Click(dialog, 1003), automation::TypeText(dialog, 1004, ce::FromUtf8(argument)),
              automation::Click(dialog, IDOK)})
            if (r != automation::Result::kOk) return Outcome(control, r);
        ShowScreenIfChanged(control);
        // A capacity out of the dialog's range (one set through the control panel, say)
        // makes OK answer with the message box, and the dialog stays open.
        if (auto box = automation::FrontMessageBox())
            return "the setup dialog did not take it: " + ce::ToUtf8(box->message) +
                   " (answer the message box with ok)";
        control.console.Stamped("charge level entered in the setup dialog: " + argument + "%");
        return "";
    }
    // With no setup dialog up the level goes straight to the unit. GetLastError is read in the
    // return right after the failed call, before another call could replace the code.
    if (!control.unit.SetChargePercent(static_cast<BYTE>(value)))
        return "setting the charge level failed (error " + std::to_string(GetLastError()) + ")";
    control.console.Stamped("charge level given: " + std::to_string(value) + "%");
    return "";
}

// A whole number from `min` to `max`, with nothing else in the text.
bool ParseBounded(const std::string& text, long min, long max, long* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::strtol(text.c_str(), nullptr, 10);
    // *value is already written when the range check fails, so callers may use it only after true.
    // Nine digits at most keep it within a 32-bit long, and as no sign is accepted a negative
    // number never passes.
    return *value >= min && *value <= max;
}

// Trims what follows the id, so "1007   up" works. Without a blank the direction stays empty and
// the usage text is returned before substr could be called with no position.
std::string Arrow(RunControl& control, const std::string& argument) {
    const size_t space = argument.find(' ');
    int id = 0;
    const std::string direction = space == std::string::npos ? "" : Trim(argument.substr(space));
    if (space == std::string::npos || !ParseId(argument.substr(0, space), &id) ||
        (direction != "up" && direction != "down"))
        return "takes an up-down control's id and up or down, e.g. \"arrow 1007 up\"";
    HWND dialog = FrontDialog();
    if (!dialog) return "no dialog is open";
    return Outcome(control, automation::ClickArrow(dialog, id, direction == "up"));
}

// The pack behind the microcontroller: its charge, the device's load, or another pack.
std::string Pack(RunControl& control, const std::string& argument) {
    // Works in two steps: the words choose a change and the line that tells of it, then WithPack
    // applies the change. A new kind of change needs only another branch that sets both.
    constexpr const char* kForm =
        "takes \"charge PERCENT\", \"load MA\" (0 to 5000) or \"swap nimh|alkaline\"";
    const size_t space = argument.find(' ');
    if (space == std::string::npos) return kForm;
    const std::string what = argument.substr(0, space);
    const std::string value = Trim(argument.substr(space));
    sim::pic::Firmware* pic = control.unit.PicModel();
    if (!pic) return "the microcontroller is on a host tty: its pack is not the model's";
    std::string told;
    std::function<void(sim::pic::BatteryPack&)> change;
    long number = 0;
    // A number out of range makes the whole condition false, so "load 6000" runs through the other
    // branches to the last else and answers with the usage text.
    if (what == "charge" && ParseBounded(value, 0, 100, &number)) {
        // The number is captured by value, so the change does not depend on this function's
        // locals. "charge 60" sets a state of charge of 0.60.
        change = [number](sim::pic::BatteryPack& pack) {
            pack.SetStateOfCharge(static_cast<double>(number) / 100.0, ce::clock::Now());
        };
        told = "the pack's state of charge is set to " + value + "%";
    } else if (what == "load" && ParseBounded(value, 0, 5000, &number)) {
        change = [number](sim::pic::BatteryPack& pack) {
            pack.SetLoad(static_cast<int>(number), ce::clock::Now());
        };
        told = "the device draws " + value + " mA from the pack";
    } else if (what == "swap" && (value == "nimh" || value == "alkaline")) {
        change = [value](sim::pic::BatteryPack& pack) {
            // A pack of the kind asked for at the old one's charge and capacity; the load,
            // the charger and the microcontroller's counters are the board's and stay.
            sim::pic::PackConfig config = pack.Config();
            config.chemistry =
                value == "nimh" ? sim::pic::Chemistry::kNiMH : sim::pic::Chemistry::kAlkaline;
            // The charge as it stands now replaces the one in the copied configuration, so the new
            // pack carries on from it.
            config.state_of_charge = pack.StateOfCharge();
            pack.SwapPack(config, ce::clock::Now());
        };
        told = std::string("the pack is swapped for ") + (value == "nimh" ? "a NiMH" : "an alkaline") +
               " pack";
    } else {
        return kForm;
    }
    // The line is stamped only after the change was accepted, so the console never tells of one
    // that a replayed log refused.
    if (!pic->WithPack(change)) return "the microcontroller replays a log: its pack cannot change";
    control.console.Stamped(told);
    return "";
}

// The microcontroller's answers: as they should be, none, or garbled.
std::string Pic(RunControl& control, const std::string& argument) {
    sim::pic::Firmware* pic = control.unit.PicModel();
    if (argument != "ok" && argument != "silent" && argument != "garbage")
        return "takes ok, silent or garbage";
    if (!pic) return "the microcontroller is on a host tty: its faults cannot be switched";
    // Each command starts from a default Faults and sets the whole of it, so faults do not add up:
    // "garbage" after "silent" no longer asks for silence, and "ok" passes the defaults unchanged.
    sim::pic::Faults faults;
    if (argument == "silent") faults.silent = true;
    if (argument == "garbage") {
        faults.wrong_checksum = true;
        faults.extra_bytes = 3;
    }
    pic->SetFaults(faults);
    control.console.Stamped(argument == "ok"       ? "the microcontroller answers again"
                            : argument == "silent" ? "the microcontroller falls silent"
                                                   : "the microcontroller garbles its answers");
    return "";
}

// A suspend until the power button wakes the device, on a thread of its own, so that the
// run goes on while the device sleeps. Set from "suspend" until that thread's suspend has
// ended: a "resume" right after "suspend" finds the device still on its way to sleep.
std::atomic<bool> SuspendUnderway{false};

DWORD SuspendUntilWoken(LPVOID) {
    ce::clock::SetThreadName("suspend from the front");
    // Blocks this thread for up to 720 hours (30 days) of suspend, normally ended much sooner by
    // Resume's Wake. The flag is cleared only after the return, so it stays set through falling
    // asleep, sleeping and waking.
    ce::power::SuspendFor(std::chrono::hours(24 * 30));
    SuspendUnderway.store(false);
    return 0;
}

std::string Suspend(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
    // Asked before the flag, which is also set while the device sleeps; the other way round a
    // sleeping device would be reported as still on its way.
    if (ce::power::Asleep()) return "the device is asleep already (resume wakes it)";
    if (SuspendUnderway.load()) return "the device is on its way to sleep already";
    // Set before the thread exists: if the thread set it itself, a "resume" coming at once could
    // find it clear, skip its wait and fail to wake a device about to sleep.
    SuspendUnderway.store(true);
    HANDLE thread = CreateThread(nullptr, 0, SuspendUntilWoken, nullptr, 0, nullptr);
    if (!thread) {
        // No thread will clear the flag now, and left set it would have every later "suspend"
        // refused.
        SuspendUnderway.store(false);
        return "cannot start the suspend (error " + std::to_string(GetLastError()) + ")";
    }
    // Gives up only the handle; the thread runs on by itself and reports its end through
    // SuspendUnderway.
    CloseHandle(thread);
    control.console.Stamped("the device is told to suspend (resume wakes it)");
    return "";
}

std::string Resume(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
    // A suspend asked for and not asleep yet is waited for, so that the button wakes it.
    constexpr DWORD kStepMs = 10, kLimitMs = 10000;
    // Looks every 10 ms, for at most 10000 ms of sleeps. It ends early once the device is asleep
    // or the suspend thread has finished; in each case Wake then decides whether there was
    // anything to wake.
    for (DWORD waited = 0; SuspendUnderway.load() && !ce::power::Asleep() && waited < kLimitMs;
         waited += kStepMs)
        Sleep(kStepMs);
    if (!ce::power::Wake()) return "the device is not asleep";
    control.console.Stamped("the power button wakes the device");
    return "";
}

std::string Wait(RunControl& control, const std::string& argument) {
    if (argument.empty()) return "needs a duration, e.g. \"wait 90s\"";
    long long ms = 0;
    std::string why;
    if (!ParseDuration(argument, MaxDurationFromNow(), &ms, &why)) return why;
    // Only notes the device time until which further lines are to be held and returns at once, so
    // the loop reading the commands has to honour it. A second "wait" replaces the time, counted
    // from its own start.
    control.hold_until = ce::clock::Now() + std::chrono::milliseconds(ms);
    return "";
}

std::string Quit(RunControl& control, const std::string& argument) {
    if (!argument.empty()) return "takes nothing after it";
    // Ends nothing here; the owner of the RunControl has to look at the flag.
    control.quit = true;
    return "";
}

std::string Help(RunControl& control, const std::string&) {
    // Goes through RunCommands() because kCommands, which itself points to this function, is
    // defined further down.
    for (const RunCommand& c : RunCommands()) {
        std::string form = c.name;
        if (*c.argument) form += std::string(" ") + c.argument;
        // Pads name and argument to 16 columns: "ac on|off" has 9 characters and gets 7 blanks. A
        // form of 16 or more, such as "key escape|enter", gets one blank, which also keeps the
        // unsigned subtraction from wrapping.
        control.console.Plain("  " + form + std::string(form.size() < 16 ? 16 - form.size() : 1, ' ') +
                              c.help);
    }
    return "";
}

// The one list behind dispatch, help and summary, so a new command needs just a row here. Each row
// holds the name, the argument's form ("" for none), the help text and the function. The order of
// the rows is the order in which help and summary show them.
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
    {"arrow", "ID up|down", "presses an arrow of an up-down control in the dialog in front", Arrow},
    {"pack", "charge PERCENT|load MA|swap nimh|alkaline",
     "sets the pack's state of charge or the device's load, or swaps the pack", Pack},
    {"pic", "ok|silent|garbage", "the microcontroller answers, falls silent or garbles", Pic},
    {"powerfail", "", "main power fails: the device suspends and resumes", PowerFail},
    {"glitch", "", "a short drop of main power, which the driver is to ignore", Glitch},
    {"suspend", "", "the device suspends until \"resume\"", Suspend},
    {"resume", "", "the power button wakes the suspended device", Resume},
    {"help", "", "lists these commands", Help},
    {"quit", "", "ends the run (so does the end of standard input)", Quit},
};

}  // namespace

const std::vector<RunCommand>& RunCommands() {
    return kCommands;
}

// Gives the names with their argument forms on one line, "ac on|off, charge PERCENT, wait
// DURATION, ...", for the answer to an unknown command.
std::string RunCommandSummary() {
    std::string summary;
    for (const RunCommand& c : kCommands) {
        if (!summary.empty()) summary += ", ";
        summary += c.name;
        if (*c.argument) summary += std::string(" ") + c.argument;
    }
    return summary;
}

// Returns "" on success, otherwise the same message it prints, without the "devsim: " in front, so
// a caller can tell failure without reading the console. Names are matched exactly, upper and
// lower case apart.
std::string RunNamedCommand(RunControl& control, const std::string& name,
                            const std::string& argument) {
    for (const RunCommand& c : kCommands) {
        if (name != c.name) continue;
        const std::string wrong = c.run(control, argument);
        if (wrong.empty()) return "";
        const std::string message = name + ": " + wrong;
        control.console.Plain("devsim: " + message);
        return message;
    }
    const std::string line = argument.empty() ? name : name + " " + argument;
    const std::string message =
        "unknown command \"" + line + "\" (" + RunCommandSummary() + ")";
    control.console.Plain("devsim: " + message);
    return message;
}

// Splits at the first blank or tab: "  arrow 1007  up\r" gives the name "arrow" and the argument
// "1007  up". A blank line counts as success and prints nothing.
std::string RunCommandLine(RunControl& control, const std::string& raw) {
    const std::string line = Trim(raw);
    if (line.empty()) return "";
    const size_t space = line.find_first_of(" \t");
    const std::string name = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : Trim(line.substr(space));
    return RunNamedCommand(control, name, argument);
}

// True once per request for the charge level. A status record equal byte for byte to the last one
// returns at once, so the gauge's own record is read only after a change.
bool CalibrationRequests::NewRequest(const SYSTEM_POWER_STATUS_EX2& status) {
    if (std::memcmp(&status, &last_, sizeof status) == 0) return false;
    last_ = status;
    GaugeStatusRecord record{};
    if (!unit_.ReadGaugeStatus(&record)) return false;
    // Readings without a known level: the gauge has asked for it.
    const bool asking = (record.Flags & kStatusReadings) && !(record.Flags & kStatusCalibrated);
    if (!asking) {
        // Only a calibrated level ends a request. A cycle without readings leaves told_ as it is,
        // so when readings return with the level still unknown, the same request is not announced
        // twice.
        if (record.Flags & kStatusCalibrated) told_ = false;
        return false;
    }
    if (told_) return false;
    told_ = true;
    return true;
}

// Prints once for each stretch without a reading: the first cycle that lacks one prints the
// reason, later ones stay quiet, and a reading arms it again. Before the first cycle has run,
// nothing is printed.
void NoReadingNotice::Check(const SYSTEM_POWER_STATUS_EX2& status, LiveHandheld& unit,
                            Console& console) {
    if (CycleRan(status) && !HasReading(status)) {
        if (!told_) console.Stamped("no battery reading: " + unit.NoReadingReason());
        told_ = true;
    } else if (HasReading(status)) {
        told_ = false;
    }
}

PowerTransitionNotice::PowerTransitionNotice() {
    // The listener captures this object, so it must stay at its address while registered. It only
    // queues the text with the device time of the change; Print writes it out later, and the mutex
    // guards the lines between the two.
    ce::power::SetTransitionListener([this](ce::power::Transition t) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(ce::clock::Now(), t == ce::power::Transition::kSuspending
                                                  ? "the device suspends"
                                                  : "the device has resumed");
    });
}

PowerTransitionNotice::~PowerTransitionNotice() {
    // Takes the listener away before the members go, since a later transition would otherwise call
    // into a destroyed object.
    ce::power::SetTransitionListener(nullptr);
}

// Prints each queued line once, stamped with the time of its transition and not of the printing,
// and tells whether there was any. The lock is held throughout, so a transition arriving meanwhile
// waits and is kept for the next call.
bool PowerTransitionNotice::Print(Console& console) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [at, text] : lines_) console.Stamped(text, at);
    const bool any = !lines_.empty();
    lines_.clear();
    return any;
}

}  // namespace devsim
