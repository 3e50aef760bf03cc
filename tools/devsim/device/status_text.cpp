// Text of a battery status reading.
#include "device/status_text.h"

#include <cstdio>
#include <cstdlib>

namespace devsim {

// Turns a battery status record into one line of text and decides whether two records differ
// enough to matter. DescribeStatus takes its flag and chemistry words from the two name functions,
// which return string literals that callers never free. No state is kept between calls.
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
        // The byte is matched whole, not bit by bit, so a value combining several flags ends here.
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

std::string DescribeStatus(const SYSTEM_POWER_STATUS_EX2& s) {
    // Both must be zero: with only one zero the full line is printed, with "none yet" in that
    // column.
    if (s.BatteryFlag == 0 && s.BatteryChemistry == 0)
        return std::string("no gauge reading yet  AC ") +
               (s.ACLineStatus == AC_LINE_ONLINE ? "online" : "offline");
    char percent[8];
    if (s.BatteryLifePercent == BATTERY_PERCENTAGE_UNKNOWN)
        std::snprintf(percent, sizeof percent, "?");
    else
        std::snprintf(percent, sizeof percent, "%u%%", s.BatteryLifePercent);
    const long temperature = s.BatteryTemperature;
    char line[200];
    // The sign is printed apart because integer division drops it: -5 tenths gives "-", 0 and 5,
    // so "-0.5 C".
    std::snprintf(line, sizeof line, "%4s  flag %-8s  %5u mV  %+5d mA  %s%ld.%ld C  %-8s  AC %s",
                  percent, FlagName(s.BatteryFlag), s.BatteryVoltage, s.BatteryCurrent,
                  temperature < 0 ? "-" : "", std::labs(temperature) / 10,
                  std::labs(temperature) % 10, ChemistryName(s.BatteryChemistry),
                  s.ACLineStatus == AC_LINE_ONLINE    ? "online"
                  : s.ACLineStatus == AC_LINE_OFFLINE ? "offline"
                                                      : "unknown");
    return line;
}

bool NotableChange(const SYSTEM_POWER_STATUS_EX2& before, const SYSTEM_POWER_STATUS_EX2& after) {
    // Raw values are compared, so two different flags that both print as "other" still count as a
    // change.
    return before.BatteryLifePercent != after.BatteryLifePercent ||
           before.BatteryFlag != after.BatteryFlag || before.ACLineStatus != after.ACLineStatus ||
           before.BatteryChemistry != after.BatteryChemistry;
}

}  // namespace devsim
