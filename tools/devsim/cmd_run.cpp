// devsim run: boots the handheld with CellWatch on the default board (a NiMH pack at half
// charge, external power off) and shows the battery status each time it changes, read
// through "BAT1:" as an application reads it. Lines on standard input plug and unplug
// external power ("ac on", "ac off"), answer the gauge's question for the charge level
// ("charge PERCENT", as the setup dialog would) or end the run ("quit"); Ctrl-C ends it too.
#include "cmd_run.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "battery/gauge/gauge_control.h"
#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/process.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"

namespace devsim {

// Members are destroyed in reverse order, so pic goes before board. The microcontroller's AC
// callback holds a raw pointer to the board, so keep board declared first.
struct LiveHandheld::Parts {
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::pic::Attachment> pic;
};

LiveHandheld::LiveHandheld() : parts_(std::make_unique<Parts>()), bat_(INVALID_HANDLE_VALUE) {}

// Defined here rather than in the header because destroying parts_ needs the complete Parts type.
// Close copes with any half-finished Open, so a failed Open needs no cleanup by the caller.
LiveHandheld::~LiveHandheld() {
    Close();
}

// Each step builds on the one before: the device root, the board, the microcontroller, the
// drivers, then the handle to the battery device. A failure returns at once and leaves what was
// already built for Close to take down.
bool LiveHandheld::Open(const Context& context, const PackSetup& pack) {
    if (!session_.Open(context)) return false;
    sim::BoardDescription description;
    // The same external_power value goes to the board here and to the pack configuration below, so
    // both sides start out agreeing about the AC line.
    description.ac_present = pack.external_power;
    parts_->board = std::make_unique<sim::Board>(description);

    sim::pic::PicConfig config;
    config.pack.chemistry = pack.nimh ? sim::pic::Chemistry::kNiMH : sim::pic::Chemistry::kAlkaline;
    config.pack.state_of_charge = pack.state_of_charge;
    config.pack.external_power = pack.external_power;
    sim::Board* board = parts_->board.get();
    // Captures the board's address, not this or parts_. The Board lives on the heap, so the
    // pointer holds until Close resets it, which happens only after the microcontroller is gone.
    config.on_ac_change = [board](bool present) { board->SetAcPresent(present); };
    std::string error;
    parts_->pic = sim::pic::Attach(config, &error);
    if (!parts_->pic) {
        std::fprintf(stderr, "devsim: the power-management microcontroller: %s\n", error.c_str());
        return false;
    }

    // Set before Boot runs, so that Close also shuts the device manager down when the battery
    // driver turns out to be missing or its device does not open.
    booted_ = true;
    bool up = false;
    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot())
        if (driver.device_name == u"BAT1:") up = true;
    if (!up) {
        std::fprintf(stderr,
                     "devsim: the battery driver did not come up (is \"Drivers\\BuiltIn\\Battery\" "
                     "in %s, and CellWatch.so beside devsim's libraries?)\n",
                     session_.HivePath().c_str());
        return false;
    }
    bat_ =
        CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (bat_ == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "devsim: \"BAT1:\" does not open (error %u)\n", GetLastError());
        return false;
    }
    return true;
}

// Sends the refresh choice as a DWORD of 1 or 0 and accepts only an answer that fills the whole
// structure. A shorter one counts as a failure, so callers never take a partly filled status for a
// reading.
bool LiveHandheld::ReadStatus(bool refresh, SYSTEM_POWER_STATUS_EX2* status) {
    DWORD flag = refresh ? 1 : 0, count = 0;
    return bat_ != INVALID_HANDLE_VALUE &&
           DeviceIoControl(bat_, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &flag, sizeof flag, status,
                           sizeof *status, &count, nullptr) &&
           count >= sizeof *status;
}

void LiveHandheld::SetExternalPower(bool present) {
    // The charger sees the power through the microcontroller, the gauge through GPIO 9.
    if (parts_->pic && parts_->pic->firmware()) parts_->pic->firmware()->SetExternalPower(present);
    // Set directly as well as through on_ac_change, so the board's line ends up at the wanted
    // level whether or not the firmware call reported a change. The null checks make the method do
    // nothing before Open and after Close.
    if (parts_->board) parts_->board->SetAcPresent(present);
}

// Passes the byte on without a range check; in the run command ParseChargeCommand has already
// limited it to 0 to 100.
bool LiveHandheld::SetChargePercent(BYTE percent) {
    return bat_ != INVALID_HANDLE_VALUE &&
           DeviceIoControl(bat_, GAUGE_SET_PERCENT, &percent, sizeof percent, nullptr, 0, nullptr,
                           nullptr);
}

// A closed device or a failed call also gives false, so false means "not known to be calibrated"
// and not that the gauge said so.
bool LiveHandheld::ChargeKnown() {
    GaugeStatusRecord record{};
    return bat_ != INVALID_HANDLE_VALUE &&
           DeviceIoControl(bat_, GAUGE_GET_STATUS, nullptr, 0, &record, sizeof record, nullptr,
                           nullptr) &&
           (record.Flags & kStatusCalibrated) != 0;
}

bool LiveHandheld::ExternalPower() const {
    return parts_->board && parts_->board->AcPresent();
}

// Takes things down in the reverse order of Open: the handle before the drivers, the drivers
// before the hardware they run on. Each step leaves its member empty or false, so a second call,
// such as the destructor's after an explicit Close, does nothing.
void LiveHandheld::Close() {
    if (bat_ != INVALID_HANDLE_VALUE) {
        CloseHandle(bat_);
        bat_ = INVALID_HANDLE_VALUE;
    }
    if (booted_) {
        ce::devices::Shutdown();
        booted_ = false;
    }
    parts_->pic.reset();
    parts_->board.reset();
}

namespace {

// Compares the whole byte, so a value with several flag bits set at once comes out as "other", not
// as the name of one of them.
const char* FlagName(BYTE flag) {
    switch (flag) {
        case BATTERY_FLAG_HIGH:
            return "high";
        case BATTERY_FLAG_LOW:
            return "low";
        case BATTERY_FLAG_CRITICAL:
            return "critical";
        case BATTERY_FLAG_CHARGING:
            return "charging";
        case BATTERY_FLAG_UNKNOWN:
            return "unknown";
        case 0:
            return "none yet";
        default:
            return "other";
    }
}

const char* ChemistryName(BYTE chemistry) {
    switch (chemistry) {
        case BATTERY_CHEMISTRY_ALKALINE:
            return "alkaline";
        case BATTERY_CHEMISTRY_NIMH:
            return "NiMH";
        case BATTERY_CHEMISTRY_UNKNOWN:
            return "unknown";
        case 0:
            return "none yet";
        default:
            return "other";
    }
}

}  // namespace

// A flag and a chemistry that are both 0 mean the gauge has filled nothing in yet. Only the AC
// line is printed then, since the zero percent and voltage would read like an empty pack.
std::string DescribeStatus(const SYSTEM_POWER_STATUS_EX2& s) {
    if (s.BatteryFlag == 0 && s.BatteryChemistry == 0)
        return std::string("no gauge reading yet  AC ") +
               (s.ACLineStatus == AC_LINE_ONLINE ? "online" : "offline");
    char percent[8];
    if (s.BatteryLifePercent == BATTERY_PERCENTAGE_UNKNOWN)
        std::snprintf(percent, sizeof percent, "?");
    else
        std::snprintf(percent, sizeof percent, "%u%%", s.BatteryLifePercent);
    // The temperature is in tenths of a degree. The sign is printed apart from the digits because
    // integer division loses it just below zero: -5 gives "-", 0 and 5, so "-0.5 C", where -5 / 10
    // alone would print 0.
    const long temperature = s.BatteryTemperature;
    char line[200];
    std::snprintf(line, sizeof line, "%4s  flag %-8s  %5u mV  %+5d mA  %s%ld.%ld C  %-8s  AC %s",
                  percent, FlagName(s.BatteryFlag), s.BatteryVoltage, s.BatteryCurrent,
                  temperature < 0 ? "-" : "", std::labs(temperature) / 10,
                  std::labs(temperature) % 10, ChemistryName(s.BatteryChemistry),
                  s.ACLineStatus == AC_LINE_ONLINE    ? "online"
                  : s.ACLineStatus == AC_LINE_OFFLINE ? "offline"
                                                      : "unknown");
    return line;
}

// Splits the text into leading digits and a unit that must match exactly, so "1.5h", "-5s" and "10
// m" are refused. "90s" gives 90 * 1000 = 90000. The output is left untouched on failure.
bool ParseDuration(const std::string& text, long long* milliseconds) {
    if (text.empty()) return false;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // The limit of twelve digits keeps std::stoll from throwing and the product within long long:
    // 999999999999 hours is just under 3.6e18 milliseconds.
    if (digits == 0 || digits > 12) return false;
    const long long value = std::stoll(text.substr(0, digits));
    const std::string unit = text.substr(digits);
    long long scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1000;
    else if (unit == "ms")
        scale = 1;
    else if (unit == "m")
        scale = 60 * 1000;
    else if (unit == "h")
        scale = 60 * 60 * 1000;
    else
        return false;
    *milliseconds = value * scale;
    return true;
}

namespace {

// Atomic because the signal handler writes it while the run loop reads it. The handler does
// nothing else, since little more is allowed inside a signal handler.
std::atomic<bool> StopRequested{false};

void OnSignal(int) {
    StopRequested.store(true);
}

// Reads command lines from standard input on a host thread, so that the device keeps
// running while nobody types; the run's platform thread takes them from the queue.
class CommandReader {
  public:
    // The thread starts in the constructor and uses the other members at once, which is why
    // thread_ is declared last: by then the mutex, the queue and the flags are constructed.
    CommandReader() : thread_([this] { Run(); }) {}
    // Joins the reader thread, which looks at done_ at least after every poll timeout, so this
    // waits for about a tenth of a second at most when no input arrives.
    ~CommandReader() {
        done_.store(true);
        thread_.join();
    }
    // Never blocks on input: false only means that nothing is queued now, and it says nothing
    // about whether standard input has ended.
    bool Take(std::string* line) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lines_.empty()) return false;
        *line = lines_.front();
        lines_.pop_front();
        return true;
    }
    // Waits on the host for the next line; false once standard input has ended. The
    // caller stays runnable meanwhile, so virtual time stands still while a script is read.
    bool TakeWaiting(std::string* line) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [this] { return !lines_.empty() || ended_; });
        // The end of input is reported only once the queue is empty, so lines read before it are
        // still handed out in order.
        if (lines_.empty()) return false;
        *line = lines_.front();
        lines_.pop_front();
        return true;
    }

  private:
    void Run() {
        std::string pending;
        while (!done_.load()) {
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&fd, 1, 100);
            // A timeout and a poll interrupted by a signal are treated alike: go round again and
            // look at done_.
            if (ready <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) break;  // standard input closed: the device just runs
            pending.append(buffer, static_cast<size_t>(n));
            // One read may hold several lines or stop in the middle of one. With "ac on\nac o" the
            // loop queues "ac on" and keeps "ac o" in pending until the rest arrives.
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                arrived_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A last line without a newline still counts as a command. It is queued under the same
        // lock that sets ended_, so a waiting caller cannot see the end and miss the line.
        if (!pending.empty()) lines_.push_back(pending);
        ended_ = true;
        arrived_.notify_all();
    }

    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool ended_ = false;
    std::deque<std::string> lines_;
    std::thread thread_;
};

// "charge 60" gives 60; false for anything that is not a percent from 0 to 100.
bool ParseChargeCommand(const std::string& line, BYTE* percent) {
    constexpr std::string_view kCommand = "charge ";
    // Exactly one space is expected after the word, so "charge  60" is refused further down by the
    // digit check.
    if (line.compare(0, kCommand.size(), kCommand) != 0) return false;
    const std::string number = line.substr(kCommand.size());
    // With at most three digits std::stoi cannot throw or overflow; "101" passes here and is
    // refused by the range check below.
    if (number.empty() || number.size() > 3 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(number);
    if (value > 100) return false;
    *percent = static_cast<BYTE>(value);
    return true;
}

// The gauge asks for the charge level by starting the control panel, which the simulated
// handheld only records: the run tells the person instead, once for each request.
class CalibrationRequests {
  public:
    CalibrationRequests() : seen_(ce::process::Launches().size()) {}
    // Looks only at launches added since the last call, which relies on the list growing at its
    // end. Several requests between two calls give a single true, and launches of other programs
    // are skipped but still counted as seen.
    bool NewRequest() {
        const std::vector<ce::process::Launch> launches = ce::process::Launches();
        bool asked = false;
        for (; seen_ < launches.size(); ++seen_)
            if (launches[seen_].application == u"ctlpnl.exe") asked = true;
        return asked;
    }

  private:
    size_t seen_;
};

// Strips carriage returns too, so scripts with Windows line ends work. For " ac on\r" the first
// kept index is 1 and the last 5, giving 5 characters, "ac on".
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

double SecondsNow() {
    return std::chrono::duration<double>(ce::clock::Now()).count();
}

// This also sets how finely the loop sees device time: a "wait 1100ms" is noticed as over at the
// round near 1250 ms, and a typed command may take this long to be picked up.
constexpr DWORD kReadEveryMs = 250;

// Returns 2 for bad arguments, 1 when the handheld does not open or a reading fails, and 0 for a
// normal end, Ctrl-C included.
int RunRun(Context& context) {
    long long for_ms = -1;
    bool virtual_time = false;
    for (size_t i = 0; i < context.args.size(); ++i) {
        const std::string& arg = context.args[i];
        if (arg == "--virtual") {
            virtual_time = true;
        } else if (arg == "--for" && i + 1 < context.args.size()) {
            if (!ParseDuration(context.args[++i], &for_ms)) {
                std::fprintf(stderr, "devsim run: \"%s\" is not a duration (e.g. 90s, 10m)\n",
                             context.args[i].c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: devsim run [--for DURATION] [--virtual]\n");
            return 2;
        }
    }
    // Chosen before the handheld boots, so that the boot and every time taken below use the same
    // clock.
    if (virtual_time) ce::clock::UseVirtualTime();

    LiveHandheld unit;
    if (!unit.Open(context, PackSetup{})) return 1;

    // Cleared in case an earlier run in this process was stopped by a signal.
    StopRequested.store(false);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf(
        "devsim: battery on \"BAT1:\"; type \"ac on\", \"ac off\", \"charge PERCENT\", "
        "\"wait DURATION\" or \"quit\"%s\n",
        for_ms >= 0 ? "" : "; Ctrl-C stops");
    std::fflush(stdout);

    CommandReader reader;
    CalibrationRequests calibration;
    // Without --for, for_ms is -1 and this lies in the past, so end may only be tested together
    // with for_ms >= 0.
    const auto end = ce::clock::Now() + std::chrono::milliseconds(for_ms);
    SYSTEM_POWER_STATUS_EX2 last{};
    bool shown = false;
    int result = 0;
    // A line that is a command; true for "quit". "wait DURATION" holds the lines after it
    // until that much device time has passed.
    ce::clock::Nanos hold_until{0};
    // Returns true only for a quit. Order matters among the tests: a well-formed "charge 60" is
    // tried first, so that the looser "charge" prefix test catches only the malformed ones.
    auto handle = [&](std::string line) {
        line = Trim(line);
        long long wait_ms = 0;
        if (line == "ac on") {
            unit.SetExternalPower(true);
            std::printf("[%9.1f s] external power plugged in\n", SecondsNow());
        } else if (line == "ac off") {
            unit.SetExternalPower(false);
            std::printf("[%9.1f s] external power unplugged\n", SecondsNow());
        } else if (BYTE percent = 0; ParseChargeCommand(line, &percent)) {
            if (unit.SetChargePercent(percent))
                std::printf("[%9.1f s] charge level given: %u%%\n", SecondsNow(), percent);
            else
                std::printf("devsim: setting the charge level failed (error %u)\n", GetLastError());
        } else if (line.rfind("charge", 0) == 0) {
            std::printf("devsim: \"charge\" takes a percent from 0 to 100, e.g. \"charge 60\"\n");
        } else if (line.rfind("wait ", 0) == 0 && ParseDuration(Trim(line.substr(5)), &wait_ms)) {
            // Counts from the moment the line is handled. A malformed duration never gets here and
            // is reported as an unknown command.
            hold_until = ce::clock::Now() + std::chrono::milliseconds(wait_ms);
        } else if (line == "quit" || line == "q") {
            return true;
        } else if (!line.empty()) {
            std::printf(
                "devsim: unknown command \"%s\" (ac on, ac off, charge PERCENT, wait DURATION, "
                "quit)\n",
                line.c_str());
        }
        return false;
    };
    // Under --virtual with a script on standard input (not a terminal), the script drives
    // device time: its lines run in order, time stands still while the next one is read, and
    // moves on only through "wait" lines, then until --for ends (or stops with the script).
    const bool scripted = virtual_time && !::isatty(STDIN_FILENO);
    bool script_ended = false;
    while (!StopRequested.load()) {
        std::string line;
        bool quit = false;
        // Runs all the lines that are due in one round. For "ac on", "wait 1s", "ac off" the first
        // round handles two lines, then hold_until stops the loop and "ac off" stays queued for
        // about four rounds. A typed "quit" is held back in the same way, but a signal is not.
        while (!quit && ce::clock::Now() >= hold_until) {
            // A script blocks here until its next line or its end, while a terminal run just
            // carries on when the queue is empty. Once the script has ended, script_ended keeps
            // later rounds from asking the reader again.
            if (scripted ? script_ended || !reader.TakeWaiting(&line) : !reader.Take(&line)) {
                if (scripted) script_ended = true;
                break;
            }
            quit = handle(line);
        }
        if (quit) break;

        SYSTEM_POWER_STATUS_EX2 status{};
        if (!unit.ReadStatus(false, &status)) {
            std::fprintf(stderr, "devsim: reading \"BAT1:\" failed (error %u)\n", GetLastError());
            result = 1;
            break;
        }
        // Compares every field, so a change in one that DescribeStatus leaves out also prints a
        // line. The shown flag makes the first reading print even if it is all zeros like last.
        if (!shown || std::memcmp(&status, &last, sizeof status) != 0) {
            std::printf("[%9.1f s] %s\n", SecondsNow(), DescribeStatus(status).c_str());
            last = status;
            shown = true;
        }
        if (calibration.NewRequest())
            std::printf(
                "[%9.1f s] the gauge does not know the charge level and asks for it; until "
                "\"charge PERCENT\" answers, the percent stands still\n",
                SecondsNow());
        // Output to a pipe or file is buffered in full, so without this a reader on the other end
        // would see nothing for a long time.
        std::fflush(stdout);
        // Tested after the reading, so even "--for 0" shows the status once.
        if (for_ms >= 0 && ce::clock::Now() >= end) break;
        // A script without --for ends the run, but only after a trailing "wait" has run out; with
        // --for the device goes on until end.
        if (script_ended && for_ms < 0 && ce::clock::Now() >= hold_until) break;
        Sleep(kReadEveryMs);
    }
    // With the default handling back, a second Ctrl-C ends the process even while the shutdown is
    // under way.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    unit.Close();
    std::printf("devsim: stopped after %.1f s of device time\n", SecondsNow());
    return result;
}

const Command run{"run", "[--for DURATION] [--virtual]",
                  "boots the handheld and shows the battery status as it changes; lines "
                  "\"ac on\", \"ac off\", \"charge PERCENT\", \"wait DURATION\", \"quit\" "
                  "on standard input (with --virtual, a piped script sets the pace)",
                  RunRun};

}  // namespace
}  // namespace devsim
