// The status snapshot and the status poll thread: what a read with and without refresh
// sees, that a read without refresh never waits for a running gauge cycle, and when the
// power manager hears of a change.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ce/power.h"
#include "tests/battery/fixture/cellwatch_fixture.h"

namespace cellwatch_test {
namespace {

class SnapshotTest : public CellWatchTest {};

TEST_F(SnapshotTest, ReadWithoutRefreshShowsWhatTheLastRefreshPublished) {
    ASSERT_TRUE(Boot());
    RunFor(1s);  // the first gauge cycle has run; the status poll has not yet
    const SYSTEM_POWER_STATUS_EX2 at_init = ReadStatus(false);
    EXPECT_EQ(at_init.BatteryChemistry, 0);  // no cycle had run at Init
    EXPECT_EQ(at_init.BatteryFlag, 0);
    EXPECT_EQ(at_init.BackupBatteryFlag, 255);  // fixed fields were already set
    EXPECT_EQ(at_init.BatteryLifeTime, BATTERY_LIFE_UNKNOWN);

    const SYSTEM_POWER_STATUS_EX2 fresh = ReadStatus(true);
    EXPECT_EQ(fresh.BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
    const SYSTEM_POWER_STATUS_EX2 again = ReadStatus(false);
    EXPECT_EQ(std::memcmp(&again, &fresh, sizeof fresh), 0);
}

TEST_F(SnapshotTest, ReadWithoutRefreshNeverWaitsForARunningCycle) {
    setup.pic_silent = true;  // the cycle holds GaugeLock through every read time-out
    ASSERT_TRUE(Boot());
    RunFor(900ms);  // the cycle began at about 755 ms and is waiting for the PIC

    const auto before = clock.Now();
    const SYSTEM_POWER_STATUS_EX2 cached = ReadStatus(false);
    EXPECT_EQ(clock.Now(), before);
    EXPECT_EQ(cached.BatteryFlag, 0);

    const SYSTEM_POWER_STATUS_EX2 fresh = ReadStatus(true);
    EXPECT_GT(clock.Now(), before);  // it waited for the end of the cycle
    EXPECT_EQ(fresh.BatteryFlag, BATTERY_FLAG_UNKNOWN);
}

TEST_F(SnapshotTest, PowerManagerHearsOfEachChangeOnce) {
    setup.pic_silent = true;  // every cycle gives the same record
    ASSERT_TRUE(Boot());
    RunFor(3s);
    EXPECT_EQ(ce::power::PowerChangeCount(), 1);  // the poll thread's first word
    RunFor(3s);
    EXPECT_EQ(ce::power::PowerChangeCount(), 2);  // the first cycle's record, at 5 s
    RunFor(60s);
    EXPECT_EQ(ce::power::PowerChangeCount(), 2);  // nothing changed since

    SetAc(true);  // only the AC line byte changes
    RunFor(11s);
    EXPECT_EQ(ReadStatus(false).ACLineStatus, AC_LINE_ONLINE);
    EXPECT_EQ(ce::power::PowerChangeCount(), 3);
    RunFor(30s);
    EXPECT_EQ(ce::power::PowerChangeCount(), 3);
}

TEST_F(SnapshotTest, StatusPollFollowsTheDriverKeyInterval) {
    setup.pic_silent = true;
    AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"PollInterval\"=dword:000003e8\n");
    ASSERT_TRUE(Boot());
    // The poll at 1000 ms waits for the first cycle, which waits for its reads of the silent
    // PIC until about 2.3 s, and then announces the new record.
    RunFor(3s);
    EXPECT_EQ(ce::power::PowerChangeCount(), 2);
    RunFor(10s);
    EXPECT_EQ(ce::power::PowerChangeCount(), 2);
}

TEST_F(SnapshotTest, ResumeKeepsThePollThreadRunning) {
    setup.pic_silent = true;
    ASSERT_TRUE(Boot());
    RunFor(6s);
    const int before = ce::power::PowerChangeCount();
    ce::power::Suspend();
    RunFor(1s);
    SetAc(true);
    RunFor(11s);
    EXPECT_EQ(ce::power::PowerChangeCount(), before + 1);
}

std::vector<std::string> SplitCsv(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    return fields;
}

// The "Suspend" column of every line of the day's battery log.
std::vector<std::string> SuspendColumn(const std::string& root) {
    std::vector<std::string> column;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/Battery Logs")) {
        std::ifstream log(entry.path());
        std::string line;
        std::getline(log, line);
        const std::vector<std::string> header = SplitCsv(line);
        size_t index = 0;
        while (index < header.size() && header[index] != "Suspend") ++index;
        while (std::getline(log, line)) {
            const std::vector<std::string> fields = SplitCsv(line);
            column.push_back(index < fields.size() ? fields[index] : "?");
        }
    }
    return column;
}

TEST_F(SnapshotTest, ResumeRaisesTheSuspendLogEventOnce) {
    AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"LogEnable\"=dword:1\n");
    ASSERT_TRUE(Boot());
    RunFor(12s);
    const size_t before = SuspendColumn(DeviceRoot()).size();
    ce::power::Suspend();
    RunFor(12s);
    // The first line after the resume carries the event; the lines before and after do not.
    std::vector<std::string> expected(before, "0");
    expected.push_back("1");
    const std::vector<std::string> column = SuspendColumn(DeviceRoot());
    ASSERT_GE(before, 2u);
    ASSERT_GE(column.size(), before + 2);
    expected.resize(column.size(), "0");
    EXPECT_EQ(column, expected);
}

}  // namespace
}  // namespace cellwatch_test
