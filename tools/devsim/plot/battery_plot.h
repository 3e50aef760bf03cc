// Pictures of battery logs: the daily CSV files that CellWatch writes in "Battery Logs",
// read back and drawn by gnuplot as four panels over time (charge percent, voltage,
// current, temperature), with the periods on external power shaded and the log's events
// (reboot, suspend, power-fail interrupt, critical suspend, low, very low) marked. Several
// days are joined in time order; the day of a file comes from its name
// (DEVICE_YYYY_MM_DD.csv).
//
//   std::vector<devsim::LogDay> days;
//   std::string error, svg;
//   if (!devsim::ReadBatteryLog("Battery Logs/PMX01234_2008_03_07.csv", 0, false, &days,
//                               &error) ||
//       !devsim::PlotBatteryLogs(days, devsim::PlotFormat::kSvg, &svg, &error))
//       Fail(error);   // "PMX01234_2008_03_07.csv: line 7: SPS BatteryVoltage: ..."
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// The log's event columns, as bits of LogPoint::events, in the columns' order.
enum LogEvent : uint8_t {
    kEventReboot = 1u << 0,
    kEventSuspend = 1u << 1,
    kEventPfiIrq = 1u << 2,
    kEventPfiCriticalSuspend = 1u << 3,
    kEventLowBatt = 1u << 4,
    kEventVeryLowBatt = 1u << 5,
};
constexpr int kLogEventCount = 6;
// "Reboot", "Suspend", ... as the header names them.
const char* LogEventColumn(int index);

// One line of a log.
struct LogPoint {
    int64_t time_s = 0;    // seconds since 1970 of the line's local date and time
    bool reading = false;  // the gauge had a valid reading (its battery flag is not unknown)
    int percent = -1;      // -1: unknown
    int voltage_mv = 0;
    int current_ma = 0;  // positive into the pack
    int temperature_tenths_c = 0;
    bool ac_online = false;
    uint8_t events = 0;  // LogEvent bits
};

struct LogDay {
    std::string name;  // the file's name, for messages and the title
    int64_t day_start_s = 0;  // seconds since 1970 at the day's midnight
    std::vector<LogPoint> points;
};

// Parses the text of one log of the day `day_start_s` (seconds since 1970 at its midnight).
// With `partial_tail`, a last line that does not end in a line break yet (a line being
// written) is left out; otherwise it must be whole. On error, false with "line N: ...".
bool ParseBatteryLog(std::string_view text, int64_t day_start_s, bool partial_tail,
                     LogDay* day, std::string* error);
// The day a log's file name gives ("..._2008_03_07.csv"); false when it gives none.
bool DayFromLogName(const std::string& name, int64_t* day_start_s);
// Reads the file at `path` and appends it to `days`. A file whose name gives no day is
// taken as the day after the previous one (or as day `index` of an unknown calendar).
// Messages start with the file's name.
bool ReadBatteryLog(const std::string& path, int index, bool partial_tail,
                    std::vector<LogDay>* days, std::string* error);

enum class PlotFormat { kSvg, kPng };
// "x.svg" and "x.png" (any case); false for another extension.
bool PlotFormatOf(const std::string& path, PlotFormat* format);

// The gnuplot program that draws the days, writing the image to standard output.
std::string PlotScript(const std::vector<LogDay>& days, PlotFormat format);
// Draws the days with gnuplot: the image's bytes, or false with the reason (no readings,
// gnuplot missing or failing).
bool PlotBatteryLogs(const std::vector<LogDay>& days, PlotFormat format, std::string* image,
                     std::string* error);

}  // namespace devsim
