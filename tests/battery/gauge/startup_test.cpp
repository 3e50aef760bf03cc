// The gauge's start-up through the device manager: the settings it reads and writes back,
// the restore of the saved charge, the record before the first cycle, the firmware
// version it publishes, and a shut-down that stops the gauge thread for a clean restart.
#include <gtest/gtest.h>

#include <map>

#include "battery/gauge/gauge_control.h"
#include "ce/debug.h"
#include "ce/process.h"
#include "gauge_fixture.h"

namespace gauge_test {
namespace {

// The battery key with only what the device manager needs to load the driver.
constexpr const char kBareBatteryKey[] =
    "[-HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
    "\"Dll\"=\"CellWatch.dll\"\n\"Prefix\"=\"BAT\"\n\"Index\"=dword:00000001\n"
    "\"Order\"=dword:00000010\n\"Flags\"=dword:00000008\n";

class StartupTest : public GaugeTest {
  protected:
    GaugeStatusRecord Status() {
        GaugeStatusRecord status{};
        EXPECT_EQ(Private(GAUGE_GET_STATUS, nullptr, 0, &status, sizeof status), 0u);
        return status;
    }
    // The type and bytes of each gauge setting that the key holds.
    std::map<std::u16string, std::pair<DWORD, std::vector<BYTE>>> StoredSettings() {
        std::map<std::u16string, std::pair<DWORD, std::vector<BYTE>>> stored;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return stored;
        for (LPCWSTR name : {u"LogEnable", u"PollInterval", u"Vehicle", u"Capacity"}) {
            DWORD type = 0, size = 64;
            std::vector<BYTE> data(size);
            if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
                continue;
            data.resize(size);
            stored[name] = {type, data};
        }
        RegCloseKey(key);
        return stored;
    }
    WORD Capacity() {
        WORD capacity = 0;
        EXPECT_EQ(Private(GAUGE_GET_CAPACITY, nullptr, 0, &capacity, sizeof capacity), 0u);
        return capacity;
    }
};

TEST_F(StartupTest, EmptyKeyGetsTheDefaultsWrittenBackAndHalfAPack) {
    AddReg(kBareBatteryKey);
    setup.shell_ready_at_boot = false;
    ReplayReadings({Reading{}});
    ASSERT_TRUE(Boot());
    EXPECT_EQ(RegDword(u"LogEnable"), 0u);
    EXPECT_EQ(RegDword(u"PollInterval"), 5000u);
    EXPECT_EQ(RegDword(u"Vehicle"), 0u);
    EXPECT_EQ(RegDword(u"Capacity"), 4000u);
    EXPECT_EQ(RegDword(u"SoftReset"), std::nullopt);
    EXPECT_EQ(RegDword(u"ChargeValid"), std::nullopt);
    EXPECT_EQ(RegDword(u"Charge"), std::nullopt);
    EXPECT_EQ(RegDword(u"PFIpriority256"), std::nullopt);  // read, never written
    RunFor(1s);
    EXPECT_EQ(ReadStatus(true).BatteryLifePercent, 50);
    EXPECT_EQ(Status().Flags & (kStatusCalibrated | kStatusReadings), 0);
}

TEST_F(StartupTest, SavedChargeIsRestoredOnlyAfterASoftReset) {
    struct Case {
        const char* what;
        const char* values;
        bool calibrated;
        std::optional<DWORD> soft_reset_after;
        std::optional<DWORD> charge_valid_after;
        int percent;  // after the first cycle
    };
    const Case kCases[] = {
        {"soft reset with a valid charge",
         "\"SoftReset\"=dword:1\n\"ChargeValid\"=dword:1\n"
         "\"Charge\"=dword:000f4240\n",
         true, 0u, 1u, 62},
        {"soft reset, charge not valid",
         "\"SoftReset\"=dword:1\n\"ChargeValid\"=dword:0\n"
         "\"Charge\"=dword:000f4240\n",
         false, 0u, 0u, 10},  // 0, then the 10 % floor
        {"soft reset, no charge value", "\"SoftReset\"=dword:1\n\"ChargeValid\"=dword:1\n", false,
         0u, 1u, 50},
        {"no soft reset",
         "\"SoftReset\"=dword:0\n\"ChargeValid\"=dword:1\n"
         "\"Charge\"=dword:000f4240\n",
         false, 0u, 1u, 10},
        {"soft reset absent", "\"ChargeValid\"=dword:1\n\"Charge\"=dword:000f4240\n", false,
         std::nullopt, 1u, 50},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        AddReg(std::string(kBareBatteryKey) + c.values);
        setup.shell_ready_at_boot = false;
        ReplayReadings({Reading{}});  // counters unchanged: no charge is counted
        ASSERT_TRUE(Boot());
        EXPECT_EQ((Status().Flags & kStatusCalibrated) != 0, c.calibrated);
        EXPECT_EQ(RegDword(u"SoftReset"), c.soft_reset_after);
        EXPECT_EQ(RegDword(u"ChargeValid"), c.charge_valid_after);
        RunFor(1s);
        EXPECT_EQ(ReadStatus(true).BatteryLifePercent, c.percent);
        Shutdown();
    }
}

// A stored setting is the user's: one the gauge cannot work with is replaced in memory
// only, with a debug line naming it, and one stored shorter than 4 bytes is read as the
// registry gives it; neither is overwritten.
TEST_F(StartupTest, StoredSettingsTheGaugeCannotUseAreIgnoredAndKept) {
    struct Case {
        const char* values;
        DWORD capacity, interval;
        BYTE vehicle;
        std::vector<std::string> ignored;  // what the debug lines name
    };
    const Case kCases[] = {
        {"\"Capacity\"=dword:00002ee0\n", 12000, 5000, 0, {}},  // used unchanged
        {"\"Capacity\"=dword:0\n\"PollInterval\"=dword:0\n", 4000, 5000, 0,
         {"Capacity = 0 is outside 1..1000000", "PollInterval = 0 is outside 1000..900000"}},
        {"\"Capacity\"=dword:ffffffff\n\"PollInterval\"=dword:ffffffff\n", 4000, 5000, 0,
         {"Capacity = 4294967295 is outside", "PollInterval = 4294967295 is outside"}},
        // 2 bytes and 1 byte: their bytes, zeros above.
        {"\"Capacity\"=hex:a0,0f\n\"PollInterval\"=dword:00000bb8\n\"Vehicle\"=hex:01\n",
         4000, 3000, 1, {}},
        {"\"Capacity\"=hex:\n", 4000, 5000, 0, {"Capacity = 0 is outside"}},  // empty
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.values);
        AddReg(std::string(kBareBatteryKey) + c.values);
        const auto stored_before = StoredSettings();
        ce::debug::Capture debug;
        ASSERT_TRUE(Boot());
        EXPECT_EQ(Capacity(), c.capacity);
        EXPECT_EQ(Status().PollInterval, c.interval);
        BYTE vehicle[4] = {};
        EXPECT_EQ(Private(GAUGE_GET_VEHICLE, nullptr, 0, vehicle, sizeof vehicle), 0u);
        EXPECT_EQ(vehicle[0], c.vehicle);
        const auto stored_after = StoredSettings();
        for (const auto& [name, value] : stored_before)
            EXPECT_TRUE(stored_after.at(name) == value) << "overwritten: " << name.size();
        for (const std::string& ignored : c.ignored)
            EXPECT_NE(debug.Text().find("the registry value " + ignored), std::string::npos)
                << debug.Text();
        if (c.ignored.empty()) {
            EXPECT_EQ(debug.Text().find("is ignored"), std::string::npos);
        }
        // The status poll thread publishes the first reading without being asked.
        RunFor(6s);
        EXPECT_NE(ReadStatus(false).BatteryFlag, 0);
        Shutdown();
    }
}

TEST_F(StartupTest, RecordBeforeTheFirstCycleHasOnlyTheFixedFields) {
    ASSERT_TRUE(Boot());
    const SYSTEM_POWER_STATUS_EX2 s = ReadStatus(true);
    EXPECT_EQ(s.ACLineStatus, 0);
    EXPECT_EQ(s.BatteryFlag, 0);
    EXPECT_EQ(s.BatteryLifePercent, 0);
    EXPECT_EQ(s.BatteryChemistry, 0);
    EXPECT_EQ(s.BatteryLifeTime, BATTERY_LIFE_UNKNOWN);
    EXPECT_EQ(s.BatteryFullLifeTime, BATTERY_LIFE_UNKNOWN);
    EXPECT_EQ(s.BackupBatteryFlag, 255);
    EXPECT_EQ(s.BackupBatteryLifePercent, 255);
    EXPECT_EQ(s.BackupBatteryLifeTime, BATTERY_LIFE_UNKNOWN);
    EXPECT_EQ(s.BackupBatteryFullLifeTime, BATTERY_LIFE_UNKNOWN);

    RunFor(1s);
    const SYSTEM_POWER_STATUS_EX2 after = ReadStatus(true);
    EXPECT_EQ(after.BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
    EXPECT_EQ(after.BatteryAverageInterval, 5000u);
}

TEST_F(StartupTest, FirmwareVersionReachesTheRegistryAndTheSharedPage) {
    ASSERT_TRUE(Boot());
    RunFor(1s);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Battery", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    WCHAR text[16] = {};
    DWORD type = 0, size = sizeof text;
    EXPECT_EQ(
        RegQueryValueExW(key, u"PICVersion", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
        ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(std::u16string(text), u"1.07");
    ASSERT_NE(board->SharedPage(), nullptr);
    EXPECT_EQ(board->SharedPage()[253], 1);
    EXPECT_EQ(board->SharedPage()[254], 7);
}

TEST_F(StartupTest, ShutdownStopsTheGaugeThreadAndARestartBeginsAfresh) {
    AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"LogEnable\"=dword:1\n");
    CreateDirectoryW(u"Battery Logs", nullptr);
    ASSERT_TRUE(Boot());
    RunFor(6s);
    Shutdown();
    const size_t commands = Commands().size();
    EXPECT_EQ(commands, 2u);
    RunFor(30s);
    EXPECT_EQ(Commands().size(), commands);  // nothing talks to the PIC any more

    ASSERT_TRUE(Boot());  // a new board and PIC
    RunFor(1s);
    EXPECT_EQ(Commands().size(), 1u);
    EXPECT_EQ(ReadStatus(true).BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
    // The restarted driver logs its start again.
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> lines = Lines(files[0].second);
    ASSERT_EQ(lines.size(), 4u);  // header, two lines of the first run, one of the second
    EXPECT_EQ(Fields(lines[1])[17], "1");
    EXPECT_EQ(Fields(lines[2])[17], "0");
    EXPECT_EQ(Fields(lines[3])[17], "1");
}

TEST_F(StartupTest, InitAfterDeinitInTheSameLibraryStartsTheGaugeAfresh) {
    using InitFn = DWORD (*)(LPCWSTR, LPVOID);
    using DeinitFn = BOOL (*)(DWORD);
    AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"LogEnable\"=dword:1\n");
    CreateDirectoryW(u"Battery Logs", nullptr);
    ASSERT_TRUE(Boot());
    RunFor(1s);  // the first cycle asks for the charge level
    BYTE percent = 80;
    ASSERT_EQ(Private(GAUGE_SET_PERCENT, &percent, 1, nullptr, 0), 0u);
    EXPECT_EQ(Status().Flags & kStatusCalibrated, kStatusCalibrated);

    ASSERT_TRUE(EntryAs<DeinitFn>("Deinit")(1));
    const size_t commands = Commands().size();
    RunFor(10s);
    EXPECT_EQ(Commands().size(), commands);
    ASSERT_EQ(EntryAs<InitFn>("Init")(ActiveKey().c_str(), nullptr), 1u);
    EXPECT_EQ(Status().Flags & (kStatusCalibrated | kStatusReadings), 0);  // not known again
    RunFor(1s);
    EXPECT_EQ(Commands().size(), commands + 1);
    EXPECT_EQ(ce::process::Launches().size(), 2u);  // asked again
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> lines = Lines(files[0].second);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Fields(lines[1])[17], "1");
    EXPECT_EQ(Fields(lines[2])[17], "1");
}

}  // namespace
}  // namespace gauge_test
