// The one reader of the battery driver's CSV log, for everything that reads such logs back
// (the replay through the microcontroller, the plots): each line becomes a LogRow, and a
// line is valid exactly when every column it has holds a value the driver can write there.
// Columns are found by name; a reader asks for the ones it needs with Require, and the
// others may be missing or in any order.
//
//   sim::pic::FileLineSource source("ABC_2008_03_07.csv");
//   sim::pic::LogRowReader reader(source);
//   if (!reader.ReadHeader() || !reader.Require(sim::pic::LogColumn::kHavePacket)) Fail(...);
//   for (sim::pic::LogRow row; reader.Next(&row);) Use(row);
//   if (!reader.Error().empty()) Fail(reader.Error());   // "line 7: PIC Status: ..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/pic/log_lines.h"
#include "sim/pic/packet.h"

namespace sim::pic {

// The 23 columns, in the order the driver writes them.
enum class LogColumn {
    kTime,
    kHavePacket,
    kHiVoltAdc,
    kLoVoltAdc,
    kBattTemp,
    kDischargeCount,
    kChargeCount,
    kVersion,
    kAmbientTemp,
    kStatus,
    kAcLineStatus,
    kBatteryFlag,
    kBatteryLifePercent,
    kBatteryVoltage,
    kBatteryCurrent,
    kBatteryTemperature,
    kBatteryChemistry,
    kReboot,
    kSuspend,
    kPfiIrq,
    kPfiCriticalSuspend,
    kLowBatt,
    kVeryLowBatt,
};
constexpr int kLogColumnCount = 23;
constexpr int kLogEventColumns = 6;  // Reboot to Very Low Batt, the last six
// "Time", "Have Packet", ... as the header names them.
const char* LogColumnName(LogColumn column);

// One line. A column the log does not have reads as zero (and Time as none).
struct LogRow {
    int line = 0;                       // in the file, from 1 (the header)
    std::optional<int> seconds_of_day;  // "Time", in seconds of the day
    bool have_packet = false;
    Packet packet{};  // the eight "PIC ..." columns: unsigned 16-bit
    // The status record's bytes: unsigned 8-bit.
    uint8_t ac_line_status = 0;
    uint8_t battery_flag = 0;
    uint8_t battery_life_percent = 0;
    uint8_t battery_chemistry = 0;
    // The record's voltage, current and temperature: signed 32-bit, as the driver prints
    // them.
    int32_t battery_voltage = 0;
    int32_t battery_current = 0;
    int32_t battery_temperature = 0;
    uint8_t events = 0;  // bit i: the i-th event column (Reboot first) is 1
};

class LogRowReader {
  public:
    // Beyond this many lines a file is not one device's log of a day or a few.
    static constexpr int kMostLines = 2'000'000;

    explicit LogRowReader(LineSource& source) : lines_(source) {}

    // Reads the header; false with the error when there is none.
    bool ReadHeader();
    // The error "no column \"NAME\" in the header" when the header lacks it.
    bool Require(LogColumn column);
    bool Has(LogColumn column) const { return index_[static_cast<int>(column)] >= 0; }
    // The next line; false at the end and on a fault, which Error() then tells.
    bool Next(LogRow* row);
    // "line N: ...", or empty.
    const std::string& Error() const { return lines_.Error(); }

  private:
    LogLines lines_;
    int index_[kLogColumnCount];
};

}  // namespace sim::pic
