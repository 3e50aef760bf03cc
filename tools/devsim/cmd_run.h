// A live handheld for devsim's battery commands: the device root, the board, the
// power-management microcontroller with a battery pack (its external-power line wired to
// the board's AC sense), the device manager with CellWatch, and "BAT1:" opened the way an
// application opens it.
//
//   devsim::LiveHandheld unit;
//   if (!unit.Open(context, pack)) return 1;   // the reason is already on standard error
//   SYSTEM_POWER_STATUS_EX2 status{};
//   unit.ReadStatus(false, &status);
//   unit.SetExternalPower(true);
#pragma once

#include <memory>
#include <string>

#include "ce/battery.h"
#include "ce/types.h"
#include "command.h"
#include "session.h"

namespace devsim {

// The battery pack the unit boots with.
struct PackSetup {
    bool nimh = true;
    double state_of_charge = 0.5;
    bool external_power = false;
};

class LiveHandheld {
  public:
    LiveHandheld();
    ~LiveHandheld();
    LiveHandheld(const LiveHandheld&) = delete;
    LiveHandheld& operator=(const LiveHandheld&) = delete;

    // Opens the device root, builds the board and the microcontroller and boots the
    // device manager. False, with the reason on standard error, when "BAT1:" did not come up.
    bool Open(const Context& context, const PackSetup& pack);
    // 0x290404 on "BAT1:"; false when the call failed.
    bool ReadStatus(bool refresh, SYSTEM_POWER_STATUS_EX2* status);
    void SetExternalPower(bool present);
    // Answers the gauge's question for the charge level the way the setup dialog does
    // (private code GAUGE_SET_PERCENT); false when the call failed.
    bool SetChargePercent(BYTE percent);
    // True when the gauge knows the pack's charge level (private code GAUGE_GET_STATUS);
    // until then the percent it reports is not a measurement.
    bool ChargeKnown();
    bool ExternalPower() const;
    // Closes "BAT1:", shuts the drivers down and removes the board.
    void Close();

    struct Parts;

  private:
    Session session_;
    std::unique_ptr<Parts> parts_;
    HANDLE bat_;
    bool booted_ = false;
};

// One status reading as a line of text: percent, flag, voltage, current, temperature,
// chemistry and AC line.
std::string DescribeStatus(const SYSTEM_POWER_STATUS_EX2& status);

// Parses "90s", "10m", "1h", "500ms" or a plain number of seconds; false when malformed.
bool ParseDuration(const std::string& text, long long* milliseconds);

}  // namespace devsim
