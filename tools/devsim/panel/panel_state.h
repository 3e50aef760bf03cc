// The device's state as the front panel shows it, read on devsim serve's device loop: the
// battery status as an application reads it through "BAT1:", the gauge's own status, the
// last line of the battery log with its event flags, the pack and the microcontroller's
// faults, the power state, the board, the dialogs on the screen with every control where
// its template puts it, and the clock.
//
//   nlohmann::json state = devsim::DeviceState(unit, status, clock_json, audio_json);
//   hub.PublishState(state.dump());
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ce/battery.h"

namespace devsim {

class LiveHandheld;

// The newest battery log in `folder` and its last whole line, read again only when the
// file has grown.
class LatestLogLine {
  public:
    explicit LatestLogLine(std::string folder) : folder_(std::move(folder)) {}
    // {"file": name, "time": "12:00:05", "events": {"Reboot": 0, ...}}, or null when
    // there is no log yet.
    nlohmann::json Read();

  private:
    std::string folder_;
    std::string file_;
    uintmax_t size_ = 0;
    nlohmann::json last_;
};

nlohmann::json StatusJson(const SYSTEM_POWER_STATUS_EX2& status);
// The dialogs on the screen, front one first.
nlohmann::json ScreenJson();
nlohmann::json DeviceState(LiveHandheld& unit, const SYSTEM_POWER_STATUS_EX2& status,
                           LatestLogLine& log, bool log_on);

}  // namespace devsim
