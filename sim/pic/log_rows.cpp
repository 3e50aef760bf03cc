// Reading the battery driver's CSV log, line by line, with the ranges the driver writes.
#include "sim/pic/log_rows.h"

#include <limits>

namespace sim::pic {
namespace {

// Turns log lines into typed rows. ReadHeader looks up where each known column sits and has to run
// first; Next then reads the columns that are present, checks their ranges and leaves absent ones
// at their defaults. The names are indexed by LogColumn, so their order must stay that of the
// enum.
constexpr const char* kNames[kLogColumnCount] = {
    "Time",
    "Have Packet",
    "PIC Hi Volt ADC",
    "PIC Lo Volt ADC",
    "PIC Batt Temp",
    "PIC Discharge Cnt",
    "PIC Charge Cnt",
    "PIC Version",
    "PIC Ambient Temp",
    "PIC Status",
    "SPS ACLineStatus",
    "SPS BatteryFlag",
    "SPS BatteryLifePercent",
    "SPS BatteryVoltage",
    "SPS BatteryCurrent",
    "SPS BatteryTemperature",
    "SPS BatteryChemistry",
    "Reboot",
    "Suspend",
    "PFI IRQ",
    "PFI Critical Suspend",
    "Low Batt",
    "Very Low Batt",
};

// This and the next constant start runs that Next walks by adding an offset, so the columns of
// each run must stay adjacent in the enum.
constexpr int kFirstPacketColumn = static_cast<int>(LogColumn::kHiVoltAdc);
constexpr int kFirstEventColumn = static_cast<int>(LogColumn::kReboot);

}  // namespace

const char* LogColumnName(LogColumn column) {
    return kNames[static_cast<int>(column)];
}

bool LogRowReader::ReadHeader() {
    if (!lines_.ReadHeader()) return false;
    // A missing column is stored as -1 and is no error here; callers that depend on one ask
    // Require.
    for (int c = 0; c < kLogColumnCount; ++c) index_[c] = lines_.Column(kNames[c]);
    return true;
}

bool LogRowReader::Require(LogColumn column) {
    int index = -1;
    return lines_.Require(kNames[static_cast<int>(column)], &index);
}

bool LogRowReader::Next(LogRow* row) {
    if (!lines_.Next()) return false;
    // The count includes the header and blank lines, as Line() does.
    if (lines_.Line() > kMostLines)
        return lines_.Fail("more than " + std::to_string(kMostLines) +
                           " lines, which no battery log of a few days has");
    *row = LogRow{};
    // The row was just reset, so nothing carries over from the line before. When a later column
    // fails, the row is left partly filled and must not be used.
    row->line = lines_.Line();
    auto at = [this](LogColumn c) { return index_[static_cast<int>(c)]; };
    uint32_t value = 0;
    if (at(LogColumn::kTime) >= 0) {
        int seconds = 0;
        if (!lines_.TimeOfDay(at(LogColumn::kTime), &seconds)) return false;
        row->seconds_of_day = seconds;
    }
    if (at(LogColumn::kHavePacket) >= 0) {
        if (!lines_.Number(at(LogColumn::kHavePacket), 1, &value)) return false;
        row->have_packet = value == 1;
    }
    WORD words[8] = {};
    // An absent packet column leaves its word at 0. The words go into Packet by position, so
    // column order and field order have to agree.
    for (int w = 0; w < 8; ++w) {
        const int index = index_[kFirstPacketColumn + w];
        if (index < 0) continue;
        if (!lines_.Number(index, 0xFFFF, &value)) return false;
        words[w] = static_cast<WORD>(value);
    }
    row->packet = Packet{words[0], words[1], words[2], words[3],
                         words[4], words[5], words[6], words[7]};
    // Each entry ties a column to its target in the row; the shared 0xFF limit below makes the
    // narrowing cast lossless.
    const std::pair<LogColumn, uint8_t*> bytes[] = {
        {LogColumn::kAcLineStatus, &row->ac_line_status},
        {LogColumn::kBatteryFlag, &row->battery_flag},
        {LogColumn::kBatteryLifePercent, &row->battery_life_percent},
        {LogColumn::kBatteryChemistry, &row->battery_chemistry},
    };
    for (const auto& [column, field] : bytes) {
        if (at(column) < 0) continue;
        if (!lines_.Number(at(column), 0xFF, &value)) return false;
        *field = static_cast<uint8_t>(value);
    }
    const std::pair<LogColumn, int32_t*> signed_values[] = {
        {LogColumn::kBatteryVoltage, &row->battery_voltage},
        {LogColumn::kBatteryCurrent, &row->battery_current},
        {LogColumn::kBatteryTemperature, &row->battery_temperature},
    };
    for (const auto& [column, field] : signed_values) {
        if (at(column) < 0) continue;
        long number = 0;
        // The limits are those of the target type, because long can be wider than 32 bits.
        if (!lines_.Signed(at(column), std::numeric_limits<int32_t>::min(),
                           std::numeric_limits<int32_t>::max(), &number))
            return false;
        *field = static_cast<int32_t>(number);
    }
    for (int e = 0; e < kLogEventColumns; ++e) {
        const int index = index_[kFirstEventColumn + e];
        if (index < 0) continue;
        if (!lines_.Number(index, 1, &value)) return false;
        // Each event column owns the bit of its offset: Reboot and PFI IRQ, at offsets 0 and 2,
        // together give 0x05.
        if (value) row->events |= static_cast<uint8_t>(1u << e);
    }
    return true;
}

}  // namespace sim::pic
