// A live handheld for devsim's battery commands: the device root, the board, the
// power-management microcontroller with a battery pack (its external-power line wired to
// the board's AC sense), the device manager with CellWatch, and "BAT1:" opened the way an
// application opens it.
//
//   devsim::LiveHandheld unit;
//   if (!unit.Open(context, pack, devsim::ClockChoice::kVirtualUnlessTty)) return 1;
//   SYSTEM_POWER_STATUS_EX2 status{};
//   unit.ReadStatus(false, &status);
//   unit.SetExternalPower(true);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "battery/gauge/gauge_control.h"
#include "ce/battery.h"
#include "ce/clock.h"
#include "ce/types.h"
#include "cli/command.h"
#include "device/session.h"

namespace sim {
class Board;
namespace pic {
class Firmware;
}
}  // namespace sim

namespace devsim {

// The battery pack the unit boots with.
struct PackSetup {
    bool nimh = true;
    double state_of_charge = 0.5;
    bool external_power = false;
};

// Which clock the unit runs on. A microcontroller behind a host tty answers in real time,
// so a virtual clock cannot drive it.
enum class ClockChoice {
    kReal,
    kVirtual,           // refused when "PIC1:" is a host tty
    kVirtualUnlessTty,  // real time when "PIC1:" is a host tty
};

class LiveHandheld {
  public:
    LiveHandheld();
    ~LiveHandheld();
    LiveHandheld(const LiveHandheld&) = delete;
    LiveHandheld& operator=(const LiveHandheld&) = delete;

    // Opens the device root and its hive (with `access`), applies `log` ("LogEnable" for
    // this run only, when set), starts the clock, builds the board and the microcontroller
    // and boots the device manager. False, with the reason on standard error, when "BAT1:"
    // did not come up.
    // `charge_form`, when set, is the gauge's "ChargeForm" for this run only (0 restore the
    // saved charge, 2 the setup dialog, anything else the control panel).
    bool Open(const Context& context, const PackSetup& pack, ClockChoice clock,
              RootAccess access = RootAccess::kWrite, bool log = false,
              std::optional<DWORD> charge_form = std::nullopt);
    // How the device's threads take turns on the virtual clock; before Open (fifo, or
    // what CE_SCHEDULE says, unless set).
    void SetSchedule(const ce::clock::Schedule& schedule) { schedule_ = schedule; }
    // 0x290404 on "BAT1:"; false when the call failed.
    bool ReadStatus(bool refresh, SYSTEM_POWER_STATUS_EX2* status);
    void SetExternalPower(bool present);
    // Answers the gauge's question for the charge level the way the setup dialog does
    // (private code GAUGE_SET_PERCENT); false when the call failed.
    bool SetChargePercent(BYTE percent);
    // True when the gauge knows the pack's charge level (private code GAUGE_GET_STATUS);
    // until then the percent it reports is not a measurement.
    bool ChargeKnown();
    // The gauge's compact status (private code GAUGE_GET_STATUS); false when the call
    // failed.
    bool ReadGaugeStatus(GaugeStatusRecord* record);
    // The gauge's cycle period in ms (private code GAUGE_GET_STATUS), 5000 when unknown.
    DWORD GaugePollIntervalMs();
    bool ExternalPower() const;
    // The board, for its power-good line and interrupts; null before Open.
    sim::Board* Board();
    // The in-process microcontroller model, for its pack and fault switches; null before
    // Open and when "PIC1:" is a host tty.
    sim::pic::Firmware* PicModel();
    // "PIC1:" and what stands behind it, for messages: "\"PIC1:\" (host tty /dev/ttyUSB0)".
    const std::string& PicPort() const { return pic_port_; }
    // What the audio driver says at boot: "audio on \"WAV1:\" (SonicBay), output at 32000
    // Hz", or why it is not there.
    std::string AudioSummary() const;
    // "WAV1:" came up at boot.
    bool AudioUp() const { return audio_up_; }
    // Why the last gauge cycle brought no battery reading.
    std::string NoReadingReason() const;
    // Where this run's battery log goes (with `log`): the host folder.
    std::string LogFolder() const;
    // Closes "BAT1:", shuts the drivers down, removes the board and puts back what `log`
    // changed.
    void Close();

    struct Parts;

  private:
    ce::clock::Schedule schedule_ = ce::clock::DefaultSchedule();
    Session session_;
    std::unique_ptr<Parts> parts_;
    HANDLE bat_;
    bool booted_ = false;
    bool pic_on_tty_ = false;
    bool audio_up_ = false;
    std::string pic_port_;
};

// A --charge-form value (devsim run and serve): a whole number of at most nine digits.
bool ParseChargeForm(const std::string& text, DWORD* form);

// True when a status record carries a reading of the last gauge cycle: the cycle ran (the
// battery flag is set) and brought valid readings (the flag is not unknown).
bool HasReading(const SYSTEM_POWER_STATUS_EX2& status);
// True once the gauge has run its first cycle.
bool CycleRan(const SYSTEM_POWER_STATUS_EX2& status);

}  // namespace devsim
