// The gauge's private control codes through "BAT1:", as the setup dialog uses them.
#include <gtest/gtest.h>

#include <cstring>

#include "battery/gauge/gauge_control.h"
#include "gauge_fixture.h"

namespace gauge_test {
namespace {

class ControlCodesTest : public GaugeTest {
  protected:
    // Boots on a steady NiMH pack at 3800 mV; with the shell ready the first cycle asks
    // for the charge level (Requested), without it the gauge stays Uncalibrated.
    void BootSteady(bool shell_ready) {
        setup.shell_ready_at_boot = shell_ready;
        ReplayReadings(std::vector<Reading>(8));
        ASSERT_TRUE(Boot());
        RunFor(1s);
    }
    BYTE Percent() {
        BYTE percent = 0xEE;
        DWORD returned = 0;
        EXPECT_EQ(Private(GAUGE_GET_PERCENT, nullptr, 0, &percent, 1, &returned), 0u);
        EXPECT_EQ(returned, 1u);
        return percent;
    }
    DWORD SetPercent(BYTE percent) { return Private(GAUGE_SET_PERCENT, &percent, 1, nullptr, 0); }
    GaugeStatusRecord Status() {
        GaugeStatusRecord status;
        std::memset(&status, 0xEE, sizeof status);
        EXPECT_EQ(Private(GAUGE_GET_STATUS, nullptr, 0, &status, sizeof status), 0u);
        return status;
    }
};

TEST_F(ControlCodesTest, UserSetsTheChargeLevelWhileAsked) {
    BootSteady(true);
    EXPECT_EQ(Status().Flags & (kStatusReadings | kStatusCalibrated), kStatusReadings);
    EXPECT_EQ(Percent(), 50);  // what keeping the saved charge (none: half a pack) gives

    EXPECT_EQ(SetPercent(5), 0u);  // raised to 10
    EXPECT_EQ(ReadStatus(true).BatteryLifePercent, 10);
    EXPECT_EQ(Percent(), 10);
    EXPECT_EQ(RegDword(u"ChargeValid"), 1u);
    GaugeStatusRecord status = Status();
    EXPECT_EQ(status.Flags, kStatusReadings | kStatusCalibrated);
    EXPECT_EQ(status.Percent, 10);
    EXPECT_EQ(status.Capacity, 4000);
    EXPECT_EQ(status.Voltage, 3800);
    EXPECT_EQ(status.Temperature, 620);
    EXPECT_EQ(status.PollInterval, 5000);

    EXPECT_EQ(SetPercent(150), 0u);  // lowered to 100, and the ceiling is 100 %
    RunFor(5s);
    EXPECT_EQ(ReadStatus(true).BatteryLifePercent, 100);
}

TEST_F(ControlCodesTest, UserKeepsTheSavedCharge) {
    AddReg("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n\"Charge\"=dword:000afc80\n");
    BootSteady(true);
    EXPECT_EQ(Percent(), 45);  // 720000 units
    EXPECT_EQ(Private(GAUGE_RESTORE_CHARGE, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(ReadStatus(true).BatteryLifePercent, 45);
    EXPECT_EQ(RegDword(u"ChargeValid"), 1u);
    EXPECT_EQ(Status().Flags & kStatusCalibrated, kStatusCalibrated);

    // Outside Requested the code does nothing.
    EXPECT_EQ(SetPercent(80), 0u);
    EXPECT_EQ(Private(GAUGE_RESTORE_CHARGE, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(ReadStatus(true).BatteryLifePercent, 80);
}

TEST_F(ControlCodesTest, NothingIsSetWhileTheGaugeHasNotAsked) {
    BootSteady(false);
    EXPECT_EQ(Percent(), 0);
    EXPECT_EQ(SetPercent(80), 0u);
    EXPECT_EQ(Private(GAUGE_RESTORE_CHARGE, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(Percent(), 0);
    EXPECT_EQ(RegDword(u"ChargeValid"), std::nullopt);
    // Only the poll interval is known to the status record.
    const GaugeStatusRecord status = Status();
    GaugeStatusRecord expected{};
    expected.PollInterval = 5000;
    EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0);
}

TEST_F(ControlCodesTest, AlkalinePacksIgnoreTheChargeLevel) {
    setup.shell_ready_at_boot = true;
    std::vector<Reading> readings(3);
    for (Reading& r : readings) r.status = 0x0030;
    ReplayReadings(readings);
    ASSERT_TRUE(Boot());
    RunFor(1s);
    const BYTE before = ReadStatus(true).BatteryLifePercent;
    EXPECT_EQ(Private(GAUGE_SET_PERCENT, nullptr, 0, nullptr, 0), 0u);  // before any check
    EXPECT_EQ(SetPercent(20), 0u);
    EXPECT_EQ(ReadStatus(true).BatteryLifePercent, before);
    const GaugeStatusRecord status = Status();
    EXPECT_EQ(status.Flags, kStatusAlkaline | kStatusReadings | kStatusCalibrated);
    EXPECT_EQ(status.Temperature, 0);
    EXPECT_EQ(status.Capacity, 0);  // only for NiMH packs

    // After the log the PIC falls silent: the cycle at 15.755 s holds GaugeLock through its
    // read time-outs. The answer for an alkaline pack does not wait for it.
    RunFor(15s);
    const auto asked = clock.Now();
    EXPECT_EQ(SetPercent(20), 0u);
    EXPECT_EQ(clock.Now(), asked);
}

// Before the first cycle nobody knows the pack is alkaline, so a set issued then waits for
// GaugeLock; the cycle holding it finds the alkaline pack, and the set, checking the pack
// again under the lock, is ignored: the percent stays the one the voltage gives.
TEST_F(ControlCodesTest, ASetWhileTheFirstAlkalineCycleHoldsTheLockIsIgnored) {
    setup.shell_ready_at_boot = true;
    setup.pic_answer_delay = 800ms;  // the answer comes while the cycle waits for it
    std::vector<Reading> readings(3);
    for (Reading& r : readings) r.status = 0x0030;
    ReplayReadings(readings);
    ASSERT_TRUE(Boot());
    ASSERT_TRUE(RunUntil([&] { return Commands().size() == 1; }, 2s));
    RunFor(760ms);  // the first cycle holds GaugeLock, reading the late answer
    const auto asked = clock.Now();
    EXPECT_EQ(SetPercent(20), 0u);
    EXPECT_GT(clock.Now(), asked) << "the set did not wait for the cycle";
    const GaugeStatusRecord status = Status();
    EXPECT_EQ(status.Flags & kStatusAlkaline, kStatusAlkaline);
    const BYTE from_voltage = ReadStatus(true).BatteryLifePercent;
    EXPECT_NE(from_voltage, 20);
    EXPECT_EQ(status.Percent, from_voltage);
}

TEST_F(ControlCodesTest, VehicleModeAndCapacityAreStoredInTheRegistry) {
    BootSteady(false);
    BYTE vehicle = 1;
    EXPECT_EQ(Private(GAUGE_SET_VEHICLE, &vehicle, 1, nullptr, 0), 0u);
    EXPECT_EQ(RegDword(u"Vehicle"), 1u);
    BYTE out[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    DWORD returned = 0;
    EXPECT_EQ(Private(GAUGE_GET_VEHICLE, nullptr, 0, out, 4, &returned), 0u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0xBB);  // the other bytes stay as they were
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(Status().Flags & kStatusVehicle, kStatusVehicle);

    struct Case {
        DWORD requested, stored;
    };
    constexpr Case kCases[] = {{500, 1000}, {9000, 8000}, {2500, 2500}, {0xFFFFFFFF, 8000}};
    for (const Case& c : kCases) {
        DWORD capacity = c.requested;
        EXPECT_EQ(Private(GAUGE_SET_CAPACITY, &capacity, 4, nullptr, 0), 0u);
        EXPECT_EQ(RegDword(u"Capacity"), c.stored);
        WORD read = 0;
        EXPECT_EQ(Private(GAUGE_GET_CAPACITY, nullptr, 0, &read, 2, &returned), 0u);
        EXPECT_EQ(read, c.stored);
        EXPECT_EQ(returned, 2u);
    }
}

TEST_F(ControlCodesTest, TemperatureAndCommandFive) {
    BootSteady(false);
    LONG tenths = 0;
    DWORD returned = 0;
    EXPECT_EQ(Private(GAUGE_GET_TEMPERATURE, nullptr, 0, &tenths, 4, &returned), 0u);
    EXPECT_EQ(tenths, 250);  // ambient ADC 581
    EXPECT_EQ(returned, 4u);

    EXPECT_EQ(Private(GAUGE_SEND_COMMAND5, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(Commands().back(), 0x05);
}

TEST_F(ControlCodesTest, ShortOrMissingBuffersAndUnknownCodes) {
    BootSteady(false);
    BYTE buffer[16] = {};
    struct Case {
        DWORD code;
        DWORD in_size, out_size;
        bool null_buffers;
        DWORD error;
    };
    constexpr Case kCases[] = {
        {GAUGE_GET_VEHICLE, 0, 3, false, ERROR_GEN_FAILURE},
        {GAUGE_GET_VEHICLE, 0, 4, true, ERROR_GEN_FAILURE},
        {GAUGE_SET_VEHICLE, 0, 0, false, ERROR_GEN_FAILURE},
        {GAUGE_GET_PERCENT, 0, 0, false, ERROR_GEN_FAILURE},
        {GAUGE_SET_PERCENT, 0, 0, false, ERROR_GEN_FAILURE},
        {GAUGE_GET_CAPACITY, 0, 1, false, ERROR_GEN_FAILURE},
        {GAUGE_SET_CAPACITY, 3, 0, false, ERROR_GEN_FAILURE},
        {GAUGE_GET_TEMPERATURE, 0, 3, false, ERROR_GEN_FAILURE},
        {GAUGE_GET_STATUS, 0, 11, false, ERROR_GEN_FAILURE},
        {0, 0, 0, false, 0},
        {11, 0, 0, false, 0},
        {0x1000, 0, 0, true, 0},
    };
    for (const Case& c : kCases) {
        BYTE* p = c.null_buffers ? nullptr : buffer;
        EXPECT_EQ(Private(c.code, p, c.in_size, p, c.out_size), c.error) << c.code;
    }
    EXPECT_EQ(RegDword(u"Capacity"), 4000u);  // nothing changed

    // Addresses the caller cannot use are refused, not followed.
    BYTE* const bad = reinterpret_cast<BYTE*>(16);
    EXPECT_EQ(Private(GAUGE_GET_STATUS, nullptr, 0, bad, 12), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Private(GAUGE_SET_CAPACITY, bad, 4, nullptr, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDword(u"Capacity"), 4000u);
}

}  // namespace
}  // namespace gauge_test
