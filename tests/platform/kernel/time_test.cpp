// Calendar time to and from 100 ns ticks since 1601, and the FILETIME calls on top.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "kernel/timeconv.h"
#include "ce/kernel.h"

namespace {

using ce::kernel::SystemTimeToTicks;
using ce::kernel::TicksToSystemTime;

// Checks the conversion between calendar fields and 64-bit tick counts in both directions, then
// the FILETIME calls that carry such a count as two 32-bit halves. This helper builds the inputs
// without checking them, so it can also produce impossible dates, and it leaves the weekday zero
// because only the conversion from ticks fills that in. Fixed instants pin absolute values, a walk
// over consecutive days shows that both directions agree, and the refusal cases probe the limits
// of each field.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                WORD ms = 0) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

constexpr uint64_t kTicksPerSecond = 10'000'000;
// The 64-bit factor keeps the product from wrapping: a day is 864,000,000,000 ticks, far beyond 32
// bits.
constexpr uint64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// 1 January 1970 in ticks since 1601: 134774 days.
constexpr uint64_t kUnixEpochTicks = 116'444'736'000'000'000ull;

TEST(TimeConversionTest, KnownInstants) {
    struct Case {
        SYSTEMTIME time;
        uint64_t ticks;
        WORD day_of_week;  // 0 = Sunday
    };
    // Expected counts are built from whole days since 1970 plus the time of day. For 29 February
    // 2000 that is 30 * 365 days, 7 leap days and 59 days of the year, 11016 in all; 01:40:53 is
    // 3600 + 2400 + 53 = 6053 seconds.
    const Case cases[] = {
        {Time(1601, 1, 1), 0, 1},                // the origin, a Monday
        {Time(1970, 1, 1), kUnixEpochTicks, 4},  // a Thursday
        {Time(2000, 2, 29), kUnixEpochTicks + 11016 * kTicksPerDay, 2},
        {Time(2026, 12, 22, 1, 40, 53, 999),
         kUnixEpochTicks + 20809 * kTicksPerDay + (6053 * 1000 + 999) * 10'000ull, 2},
        {Time(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull, 5},  // the last instant
    };
    for (const Case& c : cases) {
        uint64_t ticks = 0;
        ASSERT_TRUE(SystemTimeToTicks(c.time, &ticks)) << c.time.wYear;
        EXPECT_EQ(ticks, c.ticks) << c.time.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(TicksToSystemTime(c.ticks, &back));
        SYSTEMTIME expected = c.time;
        // The input carries no weekday, so it is filled in before the whole structures are
        // compared.
        expected.wDayOfWeek = c.day_of_week;
        // SYSTEMTIME is eight 16-bit fields without padding, so a byte comparison covers all of
        // them.
        EXPECT_EQ(0, std::memcmp(&back, &expected, sizeof back)) << c.time.wYear;
    }
}

TEST(TimeConversionTest, RoundTripsAcrossCenturiesAndLeapDays) {
    // Every day from 1601 to 2404 (spanning 1700/1800/1900 that are not leap years and
    // 2000/2400 that are), at a time of day that varies with the day.
    SYSTEMTIME previous{};
    // Day 0 seeds the weekday chain; the loop starts at 1 and compares each day with the one
    // before.
    ASSERT_TRUE(TicksToSystemTime(0, &previous));
    for (uint64_t day = 1; day < 293'000; ++day) {
        // Day 90,061 gets 3661 seconds, 01:01:01, plus 61 ticks. The last term stays below 1000
        // ticks, a tenth of a millisecond, so it is exactly what the round trip loses.
        const uint64_t ticks = day * kTicksPerDay + (day % 86'400) * kTicksPerSecond + day % 1000;
        SYSTEMTIME t{};
        ASSERT_TRUE(TicksToSystemTime(ticks, &t));
        uint64_t back = 0;
        ASSERT_TRUE(SystemTimeToTicks(t, &back)) << day;
        ASSERT_EQ(back, ticks - ticks % 10'000) << day;  // below a millisecond is dropped
        ASSERT_EQ(t.wDayOfWeek, (previous.wDayOfWeek + 1) % 7) << day;
        previous = t;
    }
    // The last day walked is 292,999, which falls in March 2403.
    EXPECT_EQ(previous.wYear, 2403);
}

TEST(TimeConversionTest, InvalidFieldsAreRefused) {
    struct Case {
        const char* name;
        SYSTEMTIME time;
    };
    // Each entry puts one field a single step past its limit and keeps the others valid, so a
    // wrongly accepted entry points to one range check.
    const Case cases[] = {
        {"year before 1601", Time(1600, 12, 31)},
        {"year after 30827", Time(30828, 1, 1)},
        {"month 0", Time(2024, 0, 1)},
        {"month 13", Time(2024, 13, 1)},
        {"day 0", Time(2024, 1, 0)},
        {"31 April", Time(2024, 4, 31)},
        {"29 February 2023", Time(2023, 2, 29)},
        {"29 February 1900", Time(1900, 2, 29)},
        {"30 February 2000", Time(2000, 2, 30)},
        {"hour 24", Time(2024, 1, 1, 24)},
        {"minute 60", Time(2024, 1, 1, 0, 60)},
        {"second 60", Time(2024, 1, 1, 0, 0, 60)},
        {"1000 ms", Time(2024, 1, 1, 0, 0, 0, 1000)},
    };
    for (const Case& c : cases) {
        // A marker value: a refused conversion must leave the output as it was.
        uint64_t ticks = 12345;
        EXPECT_FALSE(SystemTimeToTicks(c.time, &ticks)) << c.name;
        EXPECT_EQ(ticks, 12345u) << c.name;
    }
    uint64_t ticks = 0;
    EXPECT_TRUE(SystemTimeToTicks(Time(2000, 2, 29), &ticks));
    EXPECT_TRUE(SystemTimeToTicks(Time(2024, 2, 29), &ticks));
    SYSTEMTIME odd_day_of_week = Time(2024, 1, 1);
    odd_day_of_week.wDayOfWeek = 99;  // not looked at on input
    EXPECT_TRUE(SystemTimeToTicks(odd_day_of_week, &ticks));
}

TEST(FileTimeTest, ExportsConvertAndReportInvalidInput) {
    const SYSTEMTIME time = Time(2007, 6, 15, 12, 30, 45, 250);
    FILETIME file_time{};
    ASSERT_TRUE(SystemTimeToFileTime(&time, &file_time));
    uint64_t ticks = 0;
    ASSERT_TRUE(SystemTimeToTicks(time, &ticks));
    // The cast keeps the low 32 bits; the shift below brings the high 32 bits down for the other
    // half.
    EXPECT_EQ(file_time.dwLowDateTime, static_cast<DWORD>(ticks));
    EXPECT_EQ(file_time.dwHighDateTime, static_cast<DWORD>(ticks >> 32));
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&file_time, &back));
    EXPECT_EQ(back.wYear, 2007);
    EXPECT_EQ(back.wDayOfWeek, 5);  // a Friday
    EXPECT_EQ(back.wMilliseconds, 250);

    SetLastError(ERROR_SUCCESS);
    const SYSTEMTIME bad = Time(2007, 2, 29);
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &file_time));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SetLastError(ERROR_SUCCESS);
    // The low half comes first in the initializer, so this is 2^63 ticks, one more than the
    // largest count accepted at the end of this test.
    const FILETIME top_bit{0, 0x80000000u};
    EXPECT_FALSE(FileTimeToSystemTime(&top_bit, &back));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The previous case left this same error code, which would hide a call that sets none.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, &file_time));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(FileTimeToSystemTime(&file_time, nullptr));

    // The largest valid count lies in 30828, a year SYSTEMTIME input does not accept.
    const FILETIME largest{0xFFFFFFFFu, 0x7FFFFFFFu};
    // This count, 2^63 - 1, converts to fields that SystemTimeToTicks would refuse, so the round
    // trip holds only through the end of 30827.
    ASSERT_TRUE(FileTimeToSystemTime(&largest, &back));
    EXPECT_EQ(back.wYear, 30828);
    EXPECT_EQ(back.wMonth, 9);
    EXPECT_EQ(back.wDay, 14);
}

}  // namespace
