// Battery time accounting as the lifetime record of "BAT1:" reports it: the stopwatch runs
// while the device is on battery, the last change is stamped at the first reading, and a
// clock change shifts the stamp.
#include "ce/power.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace cellwatch_test {
namespace {

ULONGLONG AsFileTime(const SYSTEMTIME& time) {
    FILETIME file_time{};
    EXPECT_TRUE(SystemTimeToFileTime(&time, &file_time));
    return (ULONGLONG{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;
}

constexpr LONGLONG kOneHour100ns = 36000000000;
constexpr double k100nsPerMs = 10000.0;

// A replayed log of `nimh_rows` cycles of a NiMH pack followed by `alkaline_rows` cycles
// of an alkaline one: the pack was changed between two gauge cycles.
std::string PackChangeLog(int nimh_rows, int alkaline_rows) {
    std::string log =
        "Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
        "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus\n";
    for (int i = 0; i < nimh_rows + alkaline_rows; ++i) {
        const bool alkaline = i >= nimh_rows;
        log += "1,3030,3030,1700,32768,32768,263,2000," + std::to_string(alkaline ? 0x30 : 0x20) +
               ",0\n";
    }
    return log;
}

class TimeAccountingTest : public CellWatchTest {
  protected:
    // Boots and makes the first refreshing read after the first gauge cycle, which stamps
    // the change time; returns the tick count of that read.
    DWORD BootAndStamp() {
        EXPECT_TRUE(Boot());
        RunFor(1s);
        ReadStatus(true);
        return GetTickCount();
    }
};

TEST_F(TimeAccountingTest, OnBatteryUsageGrowsFromTheFirstReading) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    const DWORD start = BootAndStamp();
    BATTERY_LIFETIME_INFO info = Lifetime();
    EXPECT_EQ(info.cmsCurrentUsage, 0u);
    EXPECT_EQ(info.cmsPreviousUsage, 0u);
    EXPECT_NEAR(static_cast<double>(AsFileTime(info.stLastChange)),
                static_cast<double>(AsFileTime(local)), 2 * 10'000'000.0);

    RunFor(60s);
    info = Lifetime();
    EXPECT_EQ(info.cmsCurrentUsage, GetTickCount() - start);
    EXPECT_EQ(info.cmsPreviousUsage, 0u);
}

TEST_F(TimeAccountingTest, OnExternalPowerNothingIsCounted) {
    setup.ac_present = true;
    BootAndStamp();
    RunFor(120s);
    EXPECT_EQ(Lifetime().cmsCurrentUsage, 0u);
}

TEST_F(TimeAccountingTest, ExternalPowerPausesTheStopwatch) {
    const DWORD start = BootAndStamp();
    RunFor(600s);
    SetAc(true);
    RunFor(11s);  // a gauge cycle and a status poll have seen the power
    const DWORD usage_on_ac = Lifetime().cmsCurrentUsage;
    EXPECT_GE(usage_on_ac, 600000u);
    EXPECT_LE(usage_on_ac, GetTickCount() - start);
    RunFor(300s);
    EXPECT_EQ(Lifetime().cmsCurrentUsage, usage_on_ac);

    SetAc(false);
    RunFor(11s);
    RunFor(60s);
    const DWORD usage = Lifetime().cmsCurrentUsage;
    EXPECT_GE(usage, usage_on_ac + 60000u);
    EXPECT_LE(usage, usage_on_ac + 71000u);
}

TEST_F(TimeAccountingTest, ClockChangeShiftsTheStamp) {
    BootAndStamp();
    const ULONGLONG stamped = AsFileTime(Lifetime().stLastChange);
    struct {
        DWORD forward;
        LONGLONG expected_shift;
    } const cases[] = {{1, kOneHour100ns}, {0, 0}, {0, -kOneHour100ns}};
    for (const auto& c : cases) {
        LONGLONG change = kOneHour100ns;
        DWORD forward = c.forward, error = 0;
        ASSERT_TRUE(Ioctl(IOCTL_BATTERY_POSTTIMECHANGE, &change, sizeof change, &forward,
                          sizeof forward, nullptr, &error));
        EXPECT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(forward, c.forward);  // the direction word is never written
        EXPECT_EQ(static_cast<LONGLONG>(AsFileTime(Lifetime().stLastChange) - stamped),
                  c.expected_shift);
    }
}

// Init's refresh comes before the gauge's first cycle: the change time is stamped there, so
// a clock change right after start-up shifts a real time, and the stopwatch still starts
// once the first reading shows the device on battery.
TEST_F(TimeAccountingTest, TheStampIsMadeAtStartUpSoAnEarlyClockChangeShiftsIt) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    ASSERT_TRUE(Boot());
    const ULONGLONG stamped = AsFileTime(Lifetime().stLastChange);
    EXPECT_NEAR(static_cast<double>(stamped), static_cast<double>(AsFileTime(local)),
                1 * 10'000'000.0);

    LONGLONG change = kOneHour100ns;
    DWORD forward = 1, error = 0;
    ASSERT_TRUE(Ioctl(IOCTL_BATTERY_POSTTIMECHANGE, &change, sizeof change, &forward,
                      sizeof forward, nullptr, &error));
    RunFor(60s);
    const BATTERY_LIFETIME_INFO info = Lifetime();
    EXPECT_EQ(AsFileTime(info.stLastChange), stamped + kOneHour100ns) << "not stamped again";
    // From the first refresh that sees the gauge's reading (the status poll at 5 s).
    EXPECT_GE(info.cmsCurrentUsage, 55000u) << "the stopwatch runs on battery";
    EXPECT_LE(info.cmsCurrentUsage, 60000u);

    change = 2 * kOneHour100ns;
    forward = 0;
    ASSERT_TRUE(Ioctl(IOCTL_BATTERY_POSTTIMECHANGE, &change, sizeof change, &forward,
                      sizeof forward, nullptr, &error));
    EXPECT_EQ(AsFileTime(Lifetime().stLastChange), stamped - kOneHour100ns);
}

// A change that would move the stamp before 1601 or past the last time a record can show
// is refused, and the record stays readable with its time.
TEST_F(TimeAccountingTest, AClockChangeBeyondWhatTheRecordCanShowIsRefused) {
    BootAndStamp();
    const ULONGLONG stamped = AsFileTime(Lifetime().stLastChange);
    constexpr LONGLONG kMost = 0x7FFFFFFFFFFFFFFF;
    const struct {
        DWORD forward;
        LONGLONG change;
    } cases[] = {
        {0, static_cast<LONGLONG>(stamped)},       // to 1601-01-01 00:00, "never stamped"
        {0, static_cast<LONGLONG>(stamped) + 1},  // before 1601
        {1, -static_cast<LONGLONG>(stamped)},     // forward by a negative change
        {0, kMost},
        {1, kMost},  // past the last FILETIME
        {0, -kMost - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        LONGLONG change = c.change;
        DWORD forward = c.forward, error = 0;
        EXPECT_FALSE(Ioctl(IOCTL_BATTERY_POSTTIMECHANGE, &change, sizeof change, &forward,
                           sizeof forward, nullptr, &error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        DWORD count = 0;
        BATTERY_LIFETIME_INFO info{};
        ASSERT_TRUE(Ioctl(IOCTL_BATTERY_GETLIFETIMEINFO, nullptr, 0, &info, sizeof info, &count,
                          &error))
            << "error " << error;
        EXPECT_EQ(AsFileTime(info.stLastChange), stamped);
    }
}

TEST_F(TimeAccountingTest, PackChangeStartsANewPeriod) {
    setup.trace_csv = PackChangeLog(12, 6);  // the alkaline pack answers from about 60 s
    BootAndStamp();
    ASSERT_EQ(ReadStatus(true).BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
    const ULONGLONG first_stamp = AsFileTime(Lifetime().stLastChange);
    RunFor(45s);
    EXPECT_EQ(Lifetime().cmsPreviousUsage, 0u);

    RunFor(25s);
    ASSERT_EQ(ReadStatus(true).BatteryChemistry, BATTERY_CHEMISTRY_ALKALINE);
    const BATTERY_LIFETIME_INFO changed = Lifetime();
    EXPECT_GE(changed.cmsPreviousUsage, 59000u);
    EXPECT_LE(changed.cmsPreviousUsage, 66000u);
    EXPECT_LE(changed.cmsCurrentUsage, 11000u);
    EXPECT_NEAR(static_cast<double>(AsFileTime(changed.stLastChange) - first_stamp),
                changed.cmsPreviousUsage * k100nsPerMs, 1000 * k100nsPerMs);

    // Cycles without readings after the log ends say nothing about the pack.
    RunFor(60s);
    const BATTERY_LIFETIME_INFO later = Lifetime();
    EXPECT_EQ(later.cmsPreviousUsage, changed.cmsPreviousUsage);
    EXPECT_EQ(AsFileTime(later.stLastChange), AsFileTime(changed.stLastChange));
}

// A resume does not change whether the device runs on battery: on external power the
// stopwatch stays stopped through it, on battery it keeps counting.
TEST_F(TimeAccountingTest, ResumeKeepsCountingOnlyOnBattery) {
    struct {
        const char* what;
        bool ac_present;
    } const cases[] = {{"on battery", false}, {"on external power", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setup.ac_present = c.ac_present;
        const DWORD start = BootAndStamp();
        RunFor(30s);
        ce::power::Suspend();
        RunFor(60s);
        const DWORD usage = Lifetime().cmsCurrentUsage;
        if (c.ac_present) {
            EXPECT_EQ(usage, 0u);
            SetAc(false);  // once the power goes, the stopwatch runs
            RunFor(11s);
            RunFor(60s);
            EXPECT_GE(Lifetime().cmsCurrentUsage, 60000u);
        } else {
            EXPECT_EQ(usage, GetTickCount() - start);
        }
        Shutdown();
    }
}

}  // namespace
}  // namespace cellwatch_test
