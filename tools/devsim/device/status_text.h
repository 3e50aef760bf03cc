// Battery status readings as devsim prints them.
//
//   std::puts(devsim::DescribeStatus(status).c_str());
//   if (devsim::NotableChange(last, status)) ...   // percent, flag, AC line or chemistry
#pragma once

#include <string>

#include "ce/battery.h"

namespace devsim {

// "high", "low", "critical", "charging", "unknown", "none yet" (0: no cycle ran), "other".
const char* FlagName(BYTE flag);
// "alkaline", "NiMH", "unknown", "none yet", "other".
const char* ChemistryName(BYTE chemistry);

// One status reading as a line of text: percent, flag, voltage, current, temperature,
// chemistry and AC line.
std::string DescribeStatus(const SYSTEM_POWER_STATUS_EX2& status);

// True when the readings differ in what a person follows: the percent, the battery flag,
// the AC line or the chemistry. Voltage, current and temperature move with every cycle
// (the current by one counter count per poll) and do not count.
bool NotableChange(const SYSTEM_POWER_STATUS_EX2& before, const SYSTEM_POWER_STATUS_EX2& after);

}  // namespace devsim
