// The front panel's picture of the device, as JSON.
#include "panel/panel_state.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "battery/gauge/gauge_control.h"
#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "ce/strings.h"
#include "ce_automation/window_automation.h"
#include "cli/console.h"
#include "device/handheld.h"
#include "device/status_text.h"
#include "plot/battery_plot.h"
#include "sim/board/board.h"
#include "sim/pic/firmware.h"

namespace devsim {
namespace {

namespace automation = ce::automation;
using nlohmann::json;

// The board's power-good input: low while main power has failed.
constexpr unsigned kPowerGoodLine = 14;
// The largest tail of a log read to find its last line.
constexpr std::streamoff kTailBytes = 4096;

std::string Utf8(const std::u16string& text) {
    return ce::ToUtf8(text);
}

json Rect(const RECT& r) {
    return {{"x", r.left}, {"y", r.top}, {"w", r.right - r.left}, {"h", r.bottom - r.top}};
}

std::vector<std::string> SplitCsv(const std::string& line) {
    std::vector<std::string> fields;
    size_t begin = 0;
    for (;;) {
        const size_t comma = line.find(',', begin);
        std::string field = line.substr(begin, comma - begin);
        while (!field.empty() && (field.back() == '\r' || field.back() == ' ')) field.pop_back();
        while (!field.empty() && field.front() == ' ') field.erase(0, 1);
        fields.push_back(field);
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return fields;
}

const char* PhaseName(sim::pic::ChargePhase phase) {
    switch (phase) {
        case sim::pic::ChargePhase::kIdle:
            return "idle";
        case sim::pic::ChargePhase::kPreCharge:
            return "pre-charge";
        case sim::pic::ChargePhase::kFastCharge:
            return "fast charge";
        case sim::pic::ChargePhase::kTopOff:
            return "top-off";
        case sim::pic::ChargePhase::kComplete:
            return "complete";
    }
    return "other";
}

json PackJson(LiveHandheld& unit) {
    sim::pic::Firmware* pic = unit.PicModel();
    if (!pic) return {{"model", false}};
    json pack = {{"model", true}};
    const bool has_pack = pic->WithPack([&](sim::pic::BatteryPack& p) {
        pack["chemistry"] = p.Config().chemistry == sim::pic::Chemistry::kNiMH ? "NiMH" : "alkaline";
        pack["state_of_charge"] = p.StateOfCharge();
        pack["load_ma"] = p.LoadMa();
        pack["capacity_mah"] = p.Config().capacity_mah;
        pack["current_ma"] = p.CurrentMa();
        pack["voltage_mv"] = p.VoltageMv();
        pack["phase"] = PhaseName(p.Phase());
    });
    pack["replay"] = !has_pack;
    const sim::pic::Faults faults = pic->CurrentFaults();
    pack["fault"] = faults.silent                                   ? "silent"
                    : faults.wrong_checksum || faults.wrong_lead ||
                              faults.extra_bytes || faults.missing_bytes
                        ? "garbage"
                        : "none";
    pack["answers"] = pic->AnswersSent();
    return pack;
}

json ClockJson() {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                  local.wDay, local.wHour, local.wMinute, local.wSecond);
    return {{"device_s", DeviceSeconds()},
            {"local_time", text},
            {"virtual", ce::clock::IsVirtual()}};
}

}  // namespace

json LatestLogLine::Read() {
    std::error_code error;
    std::filesystem::path newest;
    std::filesystem::file_time_type newest_time{};
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        if (!entry.is_regular_file(error) || entry.path().extension() != ".csv") continue;
        const auto time = entry.last_write_time(error);
        if (newest.empty() || time > newest_time ||
            (time == newest_time && entry.path().filename() > newest.filename())) {
            newest = entry.path();
            newest_time = time;
        }
    }
    if (newest.empty()) return nullptr;
    const uintmax_t size = std::filesystem::file_size(newest, error);
    if (error) return last_;
    if (newest.filename().string() == file_ && size == size_) return last_;
    file_ = newest.filename().string();
    size_ = size;

    std::ifstream in(newest, std::ios::binary);
    std::string header;
    std::getline(in, header);
    const std::streamoff length = static_cast<std::streamoff>(size);
    in.seekg(std::max<std::streamoff>(0, length - kTailBytes));
    std::string tail(static_cast<size_t>(std::min(length, kTailBytes)), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    tail.resize(static_cast<size_t>(in.gcount()));
    // The last whole line: a line being written has no line break yet.
    std::string line;
    const size_t end = tail.rfind('\n');
    if (end != std::string::npos) {
        tail.resize(end);
        const size_t start = tail.rfind('\n');
        line = tail.substr(start == std::string::npos ? 0 : start + 1);
    }
    json result = {{"file", file_}, {"bytes", size}};
    const std::vector<std::string> names = SplitCsv(header);
    const std::vector<std::string> values = SplitCsv(line);
    if (!line.empty() && values.size() == names.size() && line.rfind("Time,", 0) != 0) {
        result["time"] = values[0];
        json events = json::object();
        for (int e = 0; e < kLogEventCount; ++e)
            for (size_t i = 0; i < names.size(); ++i)
                if (names[i] == LogEventColumn(e)) events[LogEventColumn(e)] = values[i] == "1";
        result["events"] = events;
    }
    last_ = result;
    return last_;
}

json StatusJson(const SYSTEM_POWER_STATUS_EX2& s) {
    json status = {
        {"reading", HasReading(s)},
        {"cycle_ran", CycleRan(s)},
        {"flag", s.BatteryFlag},
        {"flag_text", FlagName(s.BatteryFlag)},
        {"ac_line", s.ACLineStatus == AC_LINE_ONLINE    ? "online"
                    : s.ACLineStatus == AC_LINE_OFFLINE ? "offline"
                                                        : "unknown"},
        {"chemistry", ChemistryName(s.BatteryChemistry)},
    };
    status["percent"] = s.BatteryLifePercent == BATTERY_PERCENTAGE_UNKNOWN || !CycleRan(s)
                            ? json(nullptr)
                            : json(s.BatteryLifePercent);
    status["voltage_mv"] = s.BatteryVoltage;
    status["current_ma"] = static_cast<long>(s.BatteryCurrent);
    status["temperature_c"] = static_cast<long>(s.BatteryTemperature) / 10.0;
    status["line"] = DescribeStatus(s);
    return status;
}

json ScreenJson() {
    json dialogs = json::array();
    for (const automation::DialogInfo& d : automation::Dialogs()) {
        json controls = json::array();
        for (const automation::ControlInfo& c : d.controls) {
            json control = {
                {"id", c.id},
                {"kind", c.kind},
                {"text", Utf8(c.text)},
                {"checked", c.checked},
                {"enabled", c.enabled},
                {"visible", c.visible},
                {"focused", c.focused},
                {"pixels", Rect(c.pixels)},
                {"dialog_units", Rect(c.dialog_units)},
            };
            if (c.kind == "up-down") {
                control["range"] = {c.range_min, c.range_max};
                control["position"] = c.position;
                control["buddy"] = c.buddy_id;
            }
            controls.push_back(control);
        }
        dialogs.push_back({
            {"window", std::to_string(reinterpret_cast<uintptr_t>(d.window))},
            {"message_box", d.message_box},
            {"title", Utf8(d.title)},
            {"message", Utf8(d.message)},
            {"enabled", d.enabled},
            {"active", d.active},
            {"screen", Rect(d.screen)},
            {"client", Rect(d.client)},
            {"base_units", {d.base_x, d.base_y}},
            {"controls", controls},
        });
    }
    return dialogs;
}

json DeviceState(LiveHandheld& unit, const SYSTEM_POWER_STATUS_EX2& status, LatestLogLine& log,
                 bool log_on) {
    json state;
    state["battery"] = StatusJson(status);
    GaugeStatusRecord gauge{};
    if (unit.ReadGaugeStatus(&gauge)) {
        state["gauge"] = {
            {"calibrated", (gauge.Flags & kStatusCalibrated) != 0},
            {"vehicle", (gauge.Flags & kStatusVehicle) != 0},
            {"charging", (gauge.Flags & kStatusCharging) != 0},
            {"alkaline", (gauge.Flags & kStatusAlkaline) != 0},
            {"capacity_mah", gauge.Capacity},
            {"poll_interval_ms", gauge.PollInterval},
        };
    } else {
        state["gauge"] = nullptr;
    }
    state["log"] = {{"on", log_on}, {"latest", log.Read()}};
    state["pack"] = PackJson(unit);
    state["power"] = {{"asleep", ce::power::Asleep()}, {"suspends", ce::power::SuspendCount()}};
    if (sim::Board* board = unit.Board()) {
        const sim::BoardDescription& d = board->Description();
        state["board"] = {
            {"kind", d.mx_board ? "MX" : "standard"},
            {"identification", Utf8(d.identification)},
            {"device_id", d.device_id},
            {"revision", d.Revision()},
            {"screen", {{"width", d.screen_width}, {"height", d.screen_height}}},
            {"ac_present", board->AcPresent()},
            {"power_good", board->GpioLevel(kPowerGoodLine)},
            {"amplifier_on", board->AmplifierOn()},
        };
    }
    state["pic_port"] = unit.PicPort();
    state["clock"] = ClockJson();
    state["screen"] = ScreenJson();
    return state;
}

}  // namespace devsim
