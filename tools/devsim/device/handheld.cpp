// The live handheld behind devsim run and devsim status.
#include "device/handheld.h"

#include <cstdio>

#include "battery/gauge/gauge_control.h"
#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/serial.h"
#include "ce/strings.h"
#include "cli/faults.h"
#include "device/gauge_timing.h"
#include "device/saved_settings.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"

namespace devsim {

namespace {
// Builds a simulated handheld in dependency order: registry root, clock, run-only settings, board,
// microcontroller, drivers, and last the application's handle on the battery device. Close undoes
// these in reverse, also after an Open that stopped halfway. Once open, status and control calls
// go through that one handle, while power changes go straight to the board and the microcontroller
// model. The small predicates at the end interpret the battery flag that the driver returns.
constexpr LPCWSTR kBatteryKey = u"Drivers\\BuiltIn\\Battery";
constexpr LPCWSTR kLogFolder = u"Battery Logs";
constexpr DWORD kGetOutputRate = 3;  // SonicBay's control code: the output rate in Hz
}  // namespace

// Kept behind a pointer so that the header needs only forward declarations of the simulator
// classes.
struct LiveHandheld::Parts {
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::pic::Attachment> pic;
    // What `log` and `charge_form` change for this run only, put back by Close.
    SavedSettings battery_settings{kBatteryKey};
};

LiveHandheld::LiveHandheld() : parts_(std::make_unique<Parts>()), bat_(INVALID_HANDLE_VALUE) {}

// Also cleans up after an Open that returned false, since Open leaves whatever it had already
// built for Close to undo.
LiveHandheld::~LiveHandheld() {
    Close();
}

bool LiveHandheld::Open(const Context& context, const PackSetup& pack, ClockChoice clock,
                        RootAccess access, bool log, std::optional<DWORD> charge_form) {
    if (!session_.Open(context, access)) return false;

    // The port choice is read before the clock starts, because it decides which clocks are
    // possible.
    ce::serial::PortChoice port;
    std::string error;
    if (!ce::serial::ReadPortChoice(u"PIC1:", &port, &error)) {
        std::fprintf(stderr, "devsim: the serial port \"PIC1:\": %s\n", error.c_str());
        return false;
    }
    pic_on_tty_ = port.backend == ce::serial::PortChoice::Backend::kTty;
    pic_port_ = pic_on_tty_ ? "\"PIC1:\" (host tty " + port.tty_path + ")"
                            : std::string("\"PIC1:\" (the in-process microcontroller model)");
    // Only an explicit request for the virtual clock is an error here; kVirtualUnlessTty falls
    // through to real time below.
    if (clock == ClockChoice::kVirtual && pic_on_tty_) {
        std::fprintf(stderr,
                     "devsim: %s answers in real time; a virtual clock cannot drive it (leave "
                     "out --virtual)\n",
                     pic_port_.c_str());
        return false;
    }
    // kVirtual gets this far only without a tty, so a tty here means kReal or kVirtualUnlessTty,
    // and both run in real time.
    if (clock == ClockChoice::kReal || pic_on_tty_)
        ce::clock::UseRealTime();
    else
        ce::clock::UseVirtualTime(schedule_);

    if (log) {
        // Save comes first so that Close has the old value to put back. If it fails, the short
        // circuit leaves LogEnable unwritten.
        if (!parts_->battery_settings.Save(u"LogEnable") ||
            !parts_->battery_settings.SetDword(u"LogEnable", 1)) {
            std::fprintf(stderr, "devsim: cannot turn the battery log on in %s%s\n",
                         session_.HivePath().c_str(), FullDiskNote(session_.Root()).c_str());
            return false;
        }
        // With the folder in place the first gauge cycle already writes its line.
        CreateDirectoryW(kLogFolder, nullptr);
    }

    // Tests whether a value was given, not the value itself: a form of 0 is a real choice and is
    // written too.
    if (charge_form) {
        if (!parts_->battery_settings.Save(u"ChargeForm") ||
            !parts_->battery_settings.SetDword(u"ChargeForm", *charge_form)) {
            std::fprintf(stderr, "devsim: cannot set ChargeForm in %s%s\n",
                         session_.HivePath().c_str(), FullDiskNote(session_.Root()).c_str());
            return false;
        }
    }

    sim::BoardDescription description;
    // The board and the pack below get the same external power state, so the gauge and the charger
    // agree from the first cycle on.
    description.ac_present = pack.external_power;
    parts_->board = std::make_unique<sim::Board>(description);

    sim::pic::PicConfig config;
    config.pack.chemistry = pack.nimh ? sim::pic::Chemistry::kNiMH : sim::pic::Chemistry::kAlkaline;
    config.pack.state_of_charge = pack.state_of_charge;
    config.pack.external_power = pack.external_power;
    sim::Board* board = parts_->board.get();
    // The callback holds a plain pointer to the board, so the board must outlive the
    // microcontroller. Close resets the microcontroller first for this reason.
    config.on_ac_change = [board](bool present) { board->SetAcPresent(present); };
    parts_->pic = sim::pic::Attach(config, &error);
    if (!parts_->pic) {
        std::fprintf(stderr, "devsim: the power-management microcontroller: %s\n", error.c_str());
        return false;
    }

    // Set before the boot, not after its checks, so that Close shuts the drivers down even when
    // the battery driver is missing from the list.
    booted_ = true;
    bool up = false;
    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot()) {
        if (driver.device_name == u"BAT1:") up = true;
        // Missing audio does not fail Open; it is only remembered for AudioSummary.
        if (driver.device_name == u"WAV1:") audio_up_ = true;
    }
    if (!up) {
        // A full disk keeps the driver from writing its registry, so that cause is reported first;
        // the general hint about the key and the library is for when there is no such note.
        const std::string full = FullDiskNote(session_.Root());
        if (!full.empty())
            std::fprintf(stderr,
                         "devsim: the battery driver did not come up: the device cannot write "
                         "its registry%s; free some space and start again\n",
                         full.c_str());
        else
            std::fprintf(stderr,
                         "devsim: the battery driver did not come up (is "
                         "\"Drivers\\BuiltIn\\Battery\" in %s, and CellWatch.so beside "
                         "devsim's libraries?)\n",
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

// A call that succeeds but returns fewer bytes than the whole record counts as a failure, so a
// true result means that every field was filled. The input is a DWORD, 1 for a refresh and 0
// without one. Before Open and after Close the handle is invalid and the result is false.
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
    // Told directly as well, because with a host tty there is no firmware model and the board is
    // then the only side that can change.
    if (parts_->board) parts_->board->SetAcPresent(present);
}

bool LiveHandheld::SetChargePercent(BYTE percent) {
    return bat_ != INVALID_HANDLE_VALUE &&
           DeviceIoControl(bat_, GAUGE_SET_PERCENT, &percent, sizeof percent, nullptr, 0, nullptr,
                           nullptr);
}

namespace {
// Shared by ReadGaugeStatus and ChargeKnown, so both return false without a device call while the
// handle is invalid.
bool GaugeStatus(HANDLE bat, GaugeStatusRecord* record) {
    return bat != INVALID_HANDLE_VALUE &&
           DeviceIoControl(bat, GAUGE_GET_STATUS, nullptr, 0, record, sizeof *record, nullptr,
                           nullptr);
}
}  // namespace

bool LiveHandheld::ReadGaugeStatus(GaugeStatusRecord* record) {
    return GaugeStatus(bat_, record);
}

// A failed call reads the same as an uncalibrated gauge: false means that the percent cannot be
// relied on, not that the gauge said so.
bool LiveHandheld::ChargeKnown() {
    GaugeStatusRecord record{};
    return GaugeStatus(bat_, &record) && (record.Flags & kStatusCalibrated) != 0;
}

DWORD LiveHandheld::GaugePollIntervalMs() {
    // The namespace must be spelled out: inside the class the bare name finds this member, which
    // takes no argument.
    return devsim::GaugePollIntervalMs(bat_);
}



sim::Board* LiveHandheld::Board() {
    return parts_->board.get();
}

sim::pic::Firmware* LiveHandheld::PicModel() {
    return parts_->pic ? parts_->pic->firmware() : nullptr;
}

bool LiveHandheld::ExternalPower() const {
    return parts_->board && parts_->board->AcPresent();
}

// Uses a handle of its own and closes it again, so it holds nothing open on the audio device. If
// the rate cannot be read, the summary leaves it out and still reports the driver as present.
std::string LiveHandheld::AudioSummary() const {
    if (!audio_up_) return "no audio: \"WAV1:\" did not come up";
    HANDLE wav = CreateFileW(u"WAV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    DWORD rate = 0, count = 0;
    const bool known = wav != INVALID_HANDLE_VALUE &&
                       DeviceIoControl(wav, kGetOutputRate, nullptr, 0, &rate, sizeof rate, &count,
                                       nullptr);
    if (wav != INVALID_HANDLE_VALUE) CloseHandle(wav);
    return known ? "audio on \"WAV1:\" (SonicBay), output at " + std::to_string(rate) + " Hz"
                 : std::string("audio on \"WAV1:\" (SonicBay)");
}

std::string LiveHandheld::NoReadingReason() const {
    const sim::pic::Firmware* model = parts_->pic ? parts_->pic->firmware() : nullptr;
    // The count covers the model's whole run, so one earlier answer is enough to choose this text
    // over "did not answer".
    if (model && model->AnswersSent() > 0)
        return "the microcontroller on " + pic_port_ + " answered without a valid battery reading";
    return "the microcontroller on " + pic_port_ + " did not answer";
}

std::string LiveHandheld::LogFolder() const {
    return ce::files::HostPath(kLogFolder);
}

// The handle goes before the drivers that serve it, and the drivers before the hardware models
// they use. Settings are restored last, when no driver is running that could still act on them.
// The handle and the boot flag are cleared on the way, so a second call does not close or shut
// down twice.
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
    parts_->battery_settings.Restore();
}

bool CycleRan(const SYSTEM_POWER_STATUS_EX2& status) {
    return status.BatteryFlag != 0;
}

// Both tests are needed: 0 means that no cycle has run yet, while BATTERY_FLAG_UNKNOWN means that
// one ran without bringing valid values.
bool HasReading(const SYSTEM_POWER_STATUS_EX2& status) {
    return CycleRan(status) && status.BatteryFlag != BATTERY_FLAG_UNKNOWN;
}

bool ParseChargeForm(const std::string& text, DWORD* form) {
    // Nine digits give at most 999999999, which fits a DWORD, so the conversion cannot overflow.
    // The digit test also refuses signs and spaces, which stoul would accept: "-1" and " 2" both
    // fail. On failure the caller's value stays as it was.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *form = static_cast<DWORD>(std::stoul(text));
    return true;
}

}  // namespace devsim
