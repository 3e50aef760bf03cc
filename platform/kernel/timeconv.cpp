// Calendar arithmetic of the Gregorian calendar, counted from 1 January 1601 (a Monday),
// and the FILETIME exports built on it.
#include "kernel/timeconv.h"

namespace ce::kernel {
namespace {

// Converts by way of a day number whose years begin in March. SystemTimeToTicks checks the fields,
// lets DayNumber count the days, shifts them to 1601 and adds the time of day; TicksToSystemTime
// splits a count into days and milliseconds and has DateOfDayNumber undo the first step. The
// exports join or split the two 32-bit halves of a FILETIME and turn a refusal into
// ERROR_INVALID_PARAMETER.
constexpr int kFirstYear = 1601;
// The last year that lies wholly below 2^63 ticks, so a count built from accepted fields has its
// top bit clear.
constexpr int kLastYear = 30827;
constexpr uint64_t kMsPerDay = 86'400'000;
constexpr uint64_t kTicksPerDay = kMsPerDay * kTicksPerMs;
constexpr uint64_t kTopBit = uint64_t{1} << 63;
// 1 January 1601 was a Monday; 0 is Sunday.
constexpr int kFirstDayOfWeek = 1;
// Days from 1 March of year 0 (proleptic) to 1 January 1601, for the civil-day formulas.
constexpr int64_t kDaysTo1601 = 584'694;

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Month must already be 1 to 12, as it indexes the table; SystemTimeToTicks checks that first.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1 March of year 0 for a date of the proleptic Gregorian calendar, with years
// starting in March so that the leap day is the last day of a year.
int64_t DayNumber(int year, int month, int day) {
    const int y = month <= 2 ? year - 1 : year;
    const int era = y / 400;  // years are positive here
    const int year_of_era = y - era * 400;
    const int month_from_march = month > 2 ? month - 3 : month + 9;
    // Five months from March span 153 days, and the rounding yields the 31 and 30 day pattern:
    // April (1) starts at 155 / 5 = 31, May (2) at 308 / 5 = 61.
    const int day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return int64_t{era} * 146'097 + day_of_era;
}

void DateOfDayNumber(int64_t days, int* year, int* month, int* day) {
    const int64_t era = days / 146'097;
    const int day_of_era = static_cast<int>(days - era * 146'097);
    // Leap days are taken out before dividing by 365. For the era's last day, 146,096, this is
    // 146,096 - 100 + 4 - 1 = 145,999, giving year 399; without the last term it would give 400.
    const int year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146'096) / 365;
    const int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int month_from_march = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    *month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    *year = static_cast<int>(era * 400 + year_of_era) + (*month <= 2 ? 1 : 0);
}

}  // namespace

bool SystemTimeToTicks(const SYSTEMTIME& time, uint64_t* ticks_100ns_since_1601) {
    const int year = time.wYear;
    const int month = time.wMonth;
    if (year < kFirstYear || year > kLastYear || month < 1 || month > 12) return false;
    if (time.wDay < 1 || time.wDay > DaysInMonth(year, month)) return false;
    if (time.wHour >= 24 || time.wMinute >= 60 || time.wSecond >= 60 || time.wMilliseconds >= 1000)
        return false;
    // 1 January 1601 counts as January of March-year 1600: 4 * 146,097 + 306 = 584,694, which
    // leaves day 0.
    const uint64_t days = static_cast<uint64_t>(DayNumber(year, month, time.wDay) - kDaysTo1601);
    const uint64_t ms = ((uint64_t{time.wHour} * 60 + time.wMinute) * 60 + time.wSecond) * 1000 +
                        time.wMilliseconds;
    // A null pointer makes the call a pure validity check.
    if (ticks_100ns_since_1601 != nullptr)
        *ticks_100ns_since_1601 = days * kTicksPerDay + ms * kTicksPerMs;
    return true;
}

bool TicksToSystemTime(uint64_t ticks_100ns_since_1601, SYSTEMTIME* time) {
    if ((ticks_100ns_since_1601 & kTopBit) != 0 || time == nullptr) return false;
    const uint64_t days = ticks_100ns_since_1601 / kTicksPerDay;
    // Ticks below a millisecond are dropped: 19,999 ticks give 1 ms.
    uint64_t ms = (ticks_100ns_since_1601 % kTicksPerDay) / kTicksPerMs;
    int year = 0, month = 0, day = 0;
    DateOfDayNumber(static_cast<int64_t>(days) + kDaysTo1601, &year, &month, &day);
    time->wYear = static_cast<WORD>(year);
    time->wMonth = static_cast<WORD>(month);
    time->wDay = static_cast<WORD>(day);
    // Day 0 gives 1, Monday; day 6 gives 7 % 7 = 0, Sunday.
    time->wDayOfWeek = static_cast<WORD>((days + kFirstDayOfWeek) % 7);
    time->wMilliseconds = static_cast<WORD>(ms % 1000);
    ms /= 1000;
    time->wSecond = static_cast<WORD>(ms % 60);
    ms /= 60;
    time->wMinute = static_cast<WORD>(ms % 60);
    time->wHour = static_cast<WORD>(ms / 60);
    return true;
}

}  // namespace ce::kernel

CE_EXPORT BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, LPFILETIME file_time) {
    uint64_t ticks = 0;
    if (system_time == nullptr || file_time == nullptr ||
        !ce::kernel::SystemTimeToTicks(*system_time, &ticks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Written only after the conversion succeeded, so a refused time leaves the caller's FILETIME
    // as it was.
    file_time->dwLowDateTime = static_cast<DWORD>(ticks);
    file_time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}

CE_EXPORT BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME system_time) {
    if (file_time == nullptr || system_time == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    const uint64_t ticks = (uint64_t{file_time->dwHighDateTime} << 32) | file_time->dwLowDateTime;
    if (!ce::kernel::TicksToSystemTime(ticks, system_time)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
