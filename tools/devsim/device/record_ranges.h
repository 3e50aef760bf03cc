// The ranges of the battery status record that "BAT1:" hands out, as one check for the
// soak and the fuzz targets: after any sequence of gauge cycles (with or without readings)
// every field holds a value the gauge can put there, or the unknown value of a cycle
// without readings.
//
//   std::string why;
//   if (!devsim::RecordInRanges(status, &why)) Fail("status record: " + why);
#pragma once

#include <string>

#include "ce/battery.h"

namespace devsim {

// The highest pack voltage the ADC words can give: 61 * (0xFFFF + 0xFFFF) / 100 mV.
constexpr DWORD kMaxRecordVoltageMv = 79952;
// The warmest NiMH temperature the thermistor formula gives (tenths of a degree): ADC 0.
constexpr LONG kMaxRecordTemperature = 880;

inline bool RecordInRanges(const SYSTEM_POWER_STATUS_EX2& r, std::string* why) {
    auto fail = [why](const char* text) {
        *why = text;
        return false;
    };
    if (r.Reserved1 != 0 || r.Reserved2 != 0 || r.Reserved3 != 0) return fail("a reserved byte");
    if (r.BatteryLifeTime != BATTERY_LIFE_UNKNOWN || r.BatteryFullLifeTime != BATTERY_LIFE_UNKNOWN)
        return fail("battery life times are not unknown");
    if (r.BackupBatteryFlag != BATTERY_FLAG_UNKNOWN ||
        r.BackupBatteryLifePercent != BATTERY_PERCENTAGE_UNKNOWN ||
        r.BackupBatteryLifeTime != BATTERY_LIFE_UNKNOWN ||
        r.BackupBatteryFullLifeTime != BATTERY_LIFE_UNKNOWN || r.BackupBatteryVoltage != 0)
        return fail("backup battery fields");
    if (r.BatterymAHourConsumed != 0) return fail("mAh consumed");
    if (r.ACLineStatus != AC_LINE_OFFLINE && r.ACLineStatus != AC_LINE_ONLINE)
        return fail("AC line status");
    if (r.BatteryLifePercent > 100 && r.BatteryLifePercent != BATTERY_PERCENTAGE_UNKNOWN)
        return fail("percent above 100");
    if (r.BatteryAverageCurrent != r.BatteryCurrent) return fail("average current differs");
    if (r.BatteryVoltage > kMaxRecordVoltageMv) return fail("voltage beyond the ADC's reach");
    if (r.BatteryTemperature > kMaxRecordTemperature) return fail("temperature beyond 88.0 C");
    switch (r.BatteryFlag) {
        case 0:  // before the first cycle everything the cycle writes is 0
            if (r.BatteryLifePercent != 0 || r.BatteryChemistry != 0 || r.BatteryVoltage != 0)
                return fail("flag 0 after a cycle");
            return true;
        case BATTERY_FLAG_UNKNOWN:
            if (r.BatteryChemistry != BATTERY_CHEMISTRY_UNKNOWN || r.BatteryVoltage != 0 ||
                r.BatteryCurrent != 0 || r.BatteryAverageInterval != 0 || r.BatteryTemperature != 0)
                return fail("a cycle without readings left a reading");
            return true;
        case BATTERY_FLAG_HIGH:
        case BATTERY_FLAG_LOW:
        case BATTERY_FLAG_CRITICAL:
        case BATTERY_FLAG_CHARGING:
            break;
        default:
            return fail("battery flag is not exactly one value");
    }
    if (r.BatteryChemistry != BATTERY_CHEMISTRY_ALKALINE &&
        r.BatteryChemistry != BATTERY_CHEMISTRY_NIMH)
        return fail("chemistry with a reading");
    if (r.BatteryLifePercent < 1 || r.BatteryLifePercent > 100) return fail("percent with a reading");
    if (r.BatteryChemistry == BATTERY_CHEMISTRY_ALKALINE &&
        (r.BatteryTemperature != 0 || r.BatteryFlag == BATTERY_FLAG_CHARGING))
        return fail("alkaline pack with a temperature or charging");
    return true;
}

}  // namespace devsim
