// Conversions between calendar time (SYSTEMTIME) and 100-nanosecond ticks since
// 1 January 1601, the count a FILETIME holds. Pure functions, safe from any thread.
//
//   uint64_t ticks = 0;
//   if (!ce::kernel::SystemTimeToTicks(time, &ticks)) return FALSE;
//   ce::kernel::TicksToSystemTime(ticks + 10'000'000, &time);   // one second later
#pragma once

#include <cstdint>

#include "ce/kernel.h"

namespace ce::kernel {

// 100 ns ticks per millisecond.
constexpr uint64_t kTicksPerMs = 10'000;

// False when a field is out of range: year 1601..30827, month 1..12, a day that exists in
// that month (29 February only in leap years), hour < 24, minute < 60, second < 60,
// milliseconds < 1000. wDayOfWeek is not looked at.
bool SystemTimeToTicks(const SYSTEMTIME& time, uint64_t* ticks_100ns_since_1601);
// False for a count with the top bit set (as the FILETIME calls treat it). Fills every
// field, wDayOfWeek with 0 for Sunday.
bool TicksToSystemTime(uint64_t ticks_100ns_since_1601, SYSTEMTIME* time);

}  // namespace ce::kernel
