// The gauge cycle's arithmetic and state changes, run on a gauge state of the test's own
// with a recording environment in place of the PIC, the registry and the system.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "battery/gauge/cycle_core.h"

namespace {

// Charges in these tests are counted in units of which 400 make one mAh, so a full pack is 400 *
// kCap = 1,600,000 units and one percent is 4 * kCap = 16,000 units.
constexpr LONG kCap = 4000;

// Status words.
constexpr WORD kNimh = 0x0020;
// Differs from kNimh in bit 0x0010 alone; the tests OR charge phase, full-charge and reset bits
// onto these words.
constexpr WORD kAlkaline = 0x0030;

// Feeds the cycle from plain fields and records what it asks for. Saves, valid marks, suspends and
// nested locks go to their own members instead of `calls`, so a test can compare `calls` exactly
// without listing them.
class RecordingEnv : public CycleEnv {
  public:
    bool ac = false;
    // One entry answers one ReadPacket call. An empty optional stands for a failed read, and an
    // empty queue fails in the same way.
    std::deque<std::optional<PicPacket>> packets;
    bool publish_succeeds = true;
    DWORD charge_form = 1;
    // Half a pack, 50 percent.
    LONG saved_charge = 200 * kCap;

    std::vector<std::string> calls;
    std::vector<LONG> saved;  // SaveCharge values
    std::vector<bool> valid;  // SaveChargeValid values
    int suspends = 0;
    int nested = 0;

    bool AcOnline() override { return ac; }
    void SignalUserActivity() override { calls.push_back("activity"); }
    void NotifyBacklight(DWORD on) override { calls.push_back("backlight " + std::to_string(on)); }
    // A failed read uses up its empty entry and leaves `out` untouched, so the next queued packet
    // still goes to the next read.
    bool ReadPacket(PicPacket& out) override {
        if (packets.empty() || !packets.front()) {
            if (!packets.empty()) packets.pop_front();
            return false;
        }
        out = *packets.front();
        packets.pop_front();
        return true;
    }
    // The attempt is recorded even when it is told to fail, which lets a test see the retry.
    bool PublishPicVersion(WORD v) override {
        calls.push_back("version " + std::to_string(v));
        return publish_succeeds;
    }
    void StoreSharedPageVersion(BYTE major, BYTE minor) override {
        calls.push_back("page " + std::to_string(major) + "." + std::to_string(minor));
    }
    void SaveCharge(LONG c) override { saved.push_back(c); }
    void SaveChargeValid(bool v) override { valid.push_back(v); }
    DWORD ReadChargeForm() override { return charge_form; }
    LONG ReadSavedCharge() override { return saved_charge; }
    // Runs the change at once and without a real lock, because the tests check the changed state
    // as soon as the cycle returns. The counter shows whether the cycle went through the lock.
    void WithNestedLock(void (*change)(void*), void* context) override {
        ++nested;
        change(context);
    }
    void SignalDialogRequest() override { calls.push_back("dialog"); }
    void StartControlPanel() override { calls.push_back("ctlpnl"); }
    // Counted and nothing more: the cycle goes on as if no suspend followed, so repeated requests
    // can be observed.
    void RequestSuspend() override { ++suspends; }
};

// A packet with the pack voltage split evenly over the two ADC words.
PicPacket Packet(WORD status, WORD volt_adc = 2900, WORD charge = 0x8000, WORD discharge = 0x8000) {
    PicPacket p{};
    p.HiVoltAdc = volt_adc;
    p.LoVoltAdc = volt_adc;
    p.BattTempAdc = 1000;  // 62.0 degrees
    p.ChargeCount = charge;
    p.DischargeCount = discharge;
    p.Status = status;
    return p;
}

// ADC word pair (hi = lo) for a pack voltage: 61 * 2w / 100.
constexpr WORD kAdc3200 = 2623;  // 3200 mV
// 61 * 5000 / 100 = 3050 exactly; the other pairs rely on the division dropping the remainder, as
// 61 * 5246 / 100 = 3200.06 does.
constexpr WORD kAdc3050 = 2500;  // 3050 mV, below the NiMH critical line
constexpr WORD kAdc3600 = 2951;  // 3600 mV
constexpr WORD kAdc3800 = 3115;  // 3800 mV

// Holds one gauge state, one status record and one environment for the length of a test. State
// carries over from cycle to cycle, so many expected values depend on the cycles before them;
// gtest builds a new fixture for each test.
class CycleCore : public ::testing::Test {
  protected:
    CycleCore() {
        g.Capacity = kCap;
        g.PollInterval = 5000;
        // Without this the first packet would be taken as the counter baseline and give no
        // current, which FirstPacketAfterLoadOnlyTakesTheCounterBaseline checks with a state of
        // its own.
        g.CountersKnown = true;  // as after the first packet
    }
    // Queues exactly one answer and runs one cycle on it. The result tells whether a packet was
    // read, not whether its readings were usable: a packet with status 0 still returns true.
    bool Cycle(std::optional<PicPacket> packet) {
        env.packets.push_back(packet);
        PicPacket out{};
        return GaugeCycleSteps(g, record, env, out);
    }
    int Percent() const { return record.BatteryLifePercent; }
    int Flag() const { return record.BatteryFlag; }

    GaugeState g;
    PowerStatusRecord record{};
    RecordingEnv env;
};

TEST_F(CycleCore, WithoutPacketTheRecordShowsUnknownsAndTheStateStays) {
    g.Charge = 123456;
    g.CriticalCount = 1;
    env.ac = true;
    // Leftovers of an earlier cycle, planted to show that a cycle without readings overwrites
    // them, while the charge and the critical count in the gauge state are kept.
    record.BatteryVoltage = 3300;
    record.BatteryLifePercent = 40;
    EXPECT_FALSE(Cycle(std::nullopt));
    EXPECT_EQ(record.ACLineStatus, AC_LINE_ONLINE);
    EXPECT_EQ(Flag(), 255);
    EXPECT_EQ(Percent(), 255);
    EXPECT_EQ(record.BatteryChemistry, 255);
    EXPECT_EQ(record.BatteryVoltage, 0u);
    EXPECT_EQ(g.Charge, 123456);
    EXPECT_EQ(g.CriticalCount, 1u);

    // A packet without BatteryValid counts as no readings too, but it is a packet.
    EXPECT_TRUE(Cycle(Packet(0x0000)));
    EXPECT_EQ(Flag(), 255);
    EXPECT_EQ(record.BatteryChemistry, 255);
    EXPECT_EQ(g.Charge, 123456);
}

TEST_F(CycleCore, CurrentFromTheCounterDifferences) {
    struct Case {
        WORD last_charge, last_discharge, charge, discharge;
        LONG current_ma;
    };
    // One count is 100 / 400 = 0.25 mAh, which over the 5 s poll interval is 180 mA. The first row
    // nets 3 - 1 = 2 counts, so 360 mA. In the second, 4 - 65530 + 65535 = 9 discharge counts,
    // where plain 16-bit wrapping would give 10.
    constexpr Case kCases[] = {
        {100, 200, 103, 201, 360},
        {100, 65530, 100, 4, -9 * 180},  // wrap adds 65535
        {500, 500, 500, 500, 0},
    };
    for (const Case& c : kCases) {
        g.LastChargeCount = c.last_charge;
        g.LastDischargeCount = c.last_discharge;
        Cycle(Packet(kNimh, kAdc3800, c.charge, c.discharge));
        EXPECT_EQ(record.BatteryCurrent, c.current_ma);
        EXPECT_EQ(record.BatteryAverageCurrent, c.current_ma);
        EXPECT_EQ(record.BatteryAverageInterval, 5000u);
        EXPECT_EQ(record.BatteryChemistry, BATTERY_CHEMISTRY_NIMH);
        EXPECT_EQ(record.BatteryTemperature, 620);
        EXPECT_EQ(g.LastChargeCount, c.charge);
        EXPECT_EQ(g.LastDischargeCount, c.discharge);
    }
}

TEST_F(CycleCore, FirstPacketAfterLoadOnlyTakesTheCounterBaseline) {
    GaugeState fresh;
    fresh.Capacity = kCap;
    fresh.PollInterval = 5000;
    fresh.CalibrationState = kCalibrated;  // a restored charge
    fresh.Charge = 300 * kCap;
    // Equal to the charge, so that a save in the first cycle could come only from the charge
    // having moved.
    fresh.SavedCharge = fresh.Charge;
    PicPacket out{};
    env.packets.push_back(Packet(kNimh, kAdc3800, 1200, 40000));
    GaugeCycleSteps(fresh, record, env, out);
    EXPECT_EQ(record.BatteryCurrent, 0);
    EXPECT_EQ(fresh.Charge, 300 * kCap);
    EXPECT_TRUE(env.saved.empty());
    env.packets.push_back(Packet(kNimh, kAdc3800, 1203, 40001));
    GaugeCycleSteps(fresh, record, env, out);
    EXPECT_EQ(record.BatteryCurrent, 360);
    // A charge count adds 92 units and a discharge count takes 100, so this packet adds 276 - 100
    // = 176 units.
    EXPECT_EQ(fresh.Charge, 300 * kCap + 3 * 92 - 100);
}

TEST_F(CycleCore, AlkalineChargeComesFromTheVoltageAndNeverRises) {
    Cycle(Packet(kAlkaline, kAdc3600));
    EXPECT_EQ(g.CalibrationState, kCalibrated);
    // The alkaline estimate is (mV - 2700) * 888 here: 900 * 888 = 799200 units, which is 49.95
    // percent and is cut to 49.
    EXPECT_EQ(g.Charge, 799200);
    EXPECT_EQ(Percent(), 49);
    EXPECT_EQ(Flag(), BATTERY_FLAG_HIGH);
    EXPECT_EQ(record.BatteryChemistry, BATTERY_CHEMISTRY_ALKALINE);
    EXPECT_EQ(record.BatteryTemperature, 0);
    EXPECT_EQ(env.valid, std::vector<bool>{true});

    Cycle(Packet(kAlkaline, kAdc3800));  // higher voltage: the charge stays
    EXPECT_EQ(g.Charge, 799200);

    Cycle(Packet(kAlkaline, 2460));  // 3001 mV: 301 * 888 units, 16 percent
    EXPECT_EQ(Percent(), 16);
    EXPECT_EQ(Flag(), BATTERY_FLAG_HIGH);
    Cycle(Packet(kAlkaline, 2434));  // 2969 mV: 14 percent
    // 269 * 888 = 238872 units, 14.9 percent. The flag turns from HIGH to LOW somewhere between
    // this and the 16 percent above.
    EXPECT_EQ(Percent(), 14);
    EXPECT_EQ(Flag(), BATTERY_FLAG_LOW);
    EXPECT_TRUE(env.saved.empty());  // alkaline charges are never saved
}

TEST_F(CycleCore, RequestedNimhInTheLowRegionCalibratesFromTheVoltage) {
    g.CalibrationState = kRequested;
    g.Charge = 200 * kCap;
    Cycle(Packet(kNimh, kAdc3200));
    EXPECT_EQ(g.CalibrationState, kCalibrated);
    // In Requested the estimate replaces the 50 percent at once: 120000 / 16000 = 7.5, shown as 7.
    // A calibrated pack at the same voltage comes down in steps, as the next test shows.
    EXPECT_EQ(g.Charge, 120000);
    EXPECT_EQ(Percent(), 7);
    EXPECT_EQ(Flag(), BATTERY_FLAG_LOW);
    EXPECT_EQ(env.valid, std::vector<bool>{true});
}

TEST_F(CycleCore, LowRegionTakesTenPercentPerCycleUntilTheCountIsLow) {
    g.CalibrationState = kCalibrated;
    g.Charge = 200 * kCap;
    g.SavedCharge = g.Charge;
    struct Step {
        int percent, flag;
    };
    // Each step takes 40 * kCap = 160000 units. The third cycle starts at exactly 30 percent and
    // still steps, so the low count begins strictly below 30. The fourth starts at 20 percent and
    // takes the voltage estimate of 120000 units, where the charge then stays.
    constexpr Step kSteps[] = {{40, 1}, {30, 1}, {20, 1}, {7, 2}, {7, 2}};
    for (const Step& s : kSteps) {
        Cycle(Packet(kNimh, kAdc3200));
        EXPECT_EQ(Percent(), s.percent);
        EXPECT_EQ(Flag(), s.flag);
    }
    EXPECT_EQ(env.saved.back(), 120000);  // each move past 5 mAh is saved
}

TEST_F(CycleCore, CompensatedVoltageOpensTheLowRegionOnlyWhenNotCharging) {
    g.CalibrationState = kCalibrated;
    // The low count is needed so that the compensated voltage alone decides between counting and
    // estimating. The compensation at this temperature is 72 mV for 360 mA, added while
    // discharging and subtracted while current flows in.
    g.Charge = 100 * kCap;  // below 30 %
    // 3355 mV measured, 2 discharge counts: -360 mA at 62 degrees -> 3427 mV: counting.
    g.LastDischargeCount = 0;
    g.LastChargeCount = 0;
    Cycle(Packet(kNimh, 2750, 0, 2));
    EXPECT_EQ(Flag(), BATTERY_FLAG_HIGH);
    EXPECT_EQ(g.Charge, 100 * kCap - 200);
    // With 2 charge counts (+360 mA) the compensated voltage is 3283 mV: estimate.
    Cycle(Packet(kNimh, 2750, 2, 2));
    EXPECT_EQ(Flag(), BATTERY_FLAG_LOW);
    // 383 * 320 = 122560 units, or 7 percent, down from almost 25 in one cycle.
    EXPECT_EQ(g.Charge, (3283 - 2900) * 320);
    // The same while charging (phase 2) counts instead.
    const LONG before = g.Charge;
    Cycle(Packet(kNimh | 0x0002, 2750, 4, 2));
    EXPECT_EQ(Flag(), BATTERY_FLAG_CHARGING);
    EXPECT_EQ(g.Charge, before + 2 * 92);
}

TEST_F(CycleCore, CountingStandsStillWhileRequestedAndStopsAtTheFloor) {
    g.CalibrationState = kRequested;
    g.Charge = 150 * kCap;
    g.LastDischargeCount = 0;
    g.LastChargeCount = 0;
    Cycle(Packet(kNimh, kAdc3800, 0, 50));
    // The 50 discharge counts would have taken 5000 units. They are dropped, but the counter
    // baseline still moves to 50.
    EXPECT_EQ(g.Charge, 150 * kCap);
    EXPECT_EQ(Flag(), BATTERY_FLAG_HIGH);

    g.CalibrationState = kCalibrated;
    g.Charge = 41 * kCap;
    Cycle(Packet(kNimh, kAdc3800, 0, 100));  // 50 more counts off: below the 10 % floor
    // 164000 - 5000 = 159000 units would lie under the floor of 160000, so the charge stops there.
    EXPECT_EQ(g.Charge, 40 * kCap);
    g.Charge = 41 * kCap;
    Cycle(Packet(kNimh | 0x0001, kAdc3800, 0, 200));  // charging: no floor, only the 1 % clamp
    // 154000 units is 9.6 percent: with a charge phase reported, the same discharge may pass below
    // 10 percent.
    EXPECT_EQ(g.Charge, 41 * kCap - 100 * 100);
}

TEST_F(CycleCore, ChargeAndReadingsFarOutOfRangeStillEndInTheClamp) {
    // A saved charge is taken from the registry as it is, and the counters and the
    // thermistor can report anything: whatever the arithmetic gives, the charge ends
    // between 1 percent and the ceiling, on the side the readings point to.
    struct Case {
        const char* what;
        LONG charge;
        WORD charge_counts, discharge_counts, batt_temp_adc;
        DWORD poll_ms;
        int percent;
    };
    // At the largest LONG, 10 charge counts would add 920 units past the end of the type, and at
    // the smallest, 10 discharge counts would take 1000 below it; neither may come out on the
    // wrong side. In the last row a count over 1 s is 900 mA, so 20000 counts read as 18,000,000
    // mA.
    constexpr Case kCases[] = {
        {"largest saved charge, charging counts", 0x7FFFFFFF, 10, 0, 1000, 5000, 95},
        {"smallest saved charge, discharge counts", -0x7FFFFFFF - 1, 0, 10, 1000, 5000, 10},
        // 20000 charge counts in 1 s into a pack at 0.0 degrees without a charge phase:
        // the compensated voltage is millions of mV below empty.
        {"cold pack, huge charge current", 100 * kCap, 20000, 0, 3385, 1000, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        g.PollInterval = c.poll_ms;
        g.CalibrationState = kCalibrated;
        g.Charge = c.charge;
        g.SavedCharge = c.charge;
        // With both baselines at zero, the counters in the packet are themselves the differences.
        g.LastChargeCount = 0;
        g.LastDischargeCount = 0;
        PicPacket p = Packet(kNimh, kAdc3800, c.charge_counts, c.discharge_counts);
        p.BattTempAdc = c.batt_temp_adc;
        Cycle(p);
        EXPECT_EQ(Percent(), c.percent);
        EXPECT_EQ(g.SavedCharge, g.Charge);  // moved far from the saved value: saved
    }
}

TEST_F(CycleCore, FullChargeSetsOneHundredPercentAndSaves) {
    g.Charge = 100 * kCap;
    g.LastDischargeCount = 10;
    g.LastChargeCount = 10;
    // The charge counter moves from 10 to 20, yet the current is reported as 0: a full charge sets
    // the charge outright instead of counting. 0x0200 reports it, and the phase bits 0x0003 alone
    // make the flag CHARGING, since the later packet without them gives HIGH.
    Cycle(Packet(kNimh | 0x0200 | 0x0003, kAdc3800, 20, 10));
    EXPECT_EQ(g.CalibrationState, kCalibrated);
    EXPECT_EQ(g.Charge, 400 * kCap);
    EXPECT_EQ(g.SavedCharge, 400 * kCap);
    EXPECT_EQ(g.MaxPercent, 100);
    EXPECT_EQ(g.LastDischargeCount, 0);
    EXPECT_EQ(Percent(), 100);
    EXPECT_EQ(Flag(), BATTERY_FLAG_CHARGING);
    EXPECT_EQ(record.BatteryCurrent, 0);
    EXPECT_EQ(record.BatteryAverageInterval, 5000u);
    EXPECT_EQ(env.saved, std::vector<LONG>{400 * kCap});
    EXPECT_EQ(env.valid, std::vector<bool>{true});

    Cycle(Packet(kNimh | 0x0200, kAdc3800, 20, 10));  // reported again: written again
    EXPECT_EQ(Flag(), BATTERY_FLAG_HIGH);
    EXPECT_EQ(env.valid.size(), 2u);
}

TEST_F(CycleCore, PercentCeilingFallsBackBelowNinetyFivePercent) {
    g.CalibrationState = kCalibrated;
    g.MaxPercent = 100;
    // One unit under 95 percent is enough to bring the ceiling back from 100 to 95. A later charge
    // above it is then cut to 380 * kCap.
    g.Charge = 380 * kCap - 1;
    g.SavedCharge = g.Charge;
    Cycle(Packet(kNimh, kAdc3800));
    EXPECT_EQ(g.MaxPercent, 95);
    EXPECT_EQ(Percent(), 94);

    g.Charge = 400 * kCap;  // above the ceiling of 95 %
    Cycle(Packet(kNimh, kAdc3800));
    EXPECT_EQ(g.Charge, 380 * kCap);
    EXPECT_EQ(Percent(), 95);
}

TEST_F(CycleCore, ChargeIsSavedOnlyWhenItMovedMoreThanFiveMilliampHours) {
    struct Case {
        LONG moved;
        bool saved;
    };
    // 5 mAh is 2000 units, and the move must exceed it in either direction. When nothing is saved,
    // SavedCharge keeps its old value, so small moves add up over cycles until they pass the
    // limit.
    constexpr Case kCases[] = {{2000, false}, {2001, true}, {-2000, false}, {-2001, true}};
    for (const Case& c : kCases) {
        env.saved.clear();
        g.CalibrationState = kCalibrated;
        g.Charge = 200 * kCap;
        g.SavedCharge = g.Charge - c.moved;
        Cycle(Packet(kNimh, kAdc3800));
        EXPECT_EQ(!env.saved.empty(), c.saved) << c.moved;
        EXPECT_EQ(g.SavedCharge, c.saved ? 200 * kCap : 200 * kCap - c.moved) << c.moved;
    }
    // Not calibrated: never saved.
    env.saved.clear();
    g.CalibrationState = kUncalibrated;
    g.SavedCharge = 0;
    Cycle(Packet(kNimh, kAdc3800));
    EXPECT_TRUE(env.saved.empty());
}

TEST_F(CycleCore, ResetRequestStartsOverAndComputesFromTheSamePacket) {
    g.CalibrationState = kCalibrated;
    g.Charge = 300 * kCap;
    // Old samples that must be gone after the reset; 0x0060 below is kNimh with the reset bit
    // 0x0040.
    g.VoltageHistory[0] = g.VoltageHistory[1] = g.VoltageHistory[2] = 1000;
    Cycle(Packet(0x0060, kAdc3800));
    EXPECT_EQ(g.ResetAckPending, 1);
    EXPECT_EQ(g.CalibrationState, kUncalibrated);
    EXPECT_EQ(env.valid, std::vector<bool>{false});
    EXPECT_EQ(g.Charge, 200 * kCap);
    EXPECT_EQ(Percent(), 50);
    EXPECT_EQ(g.VoltageHistory[0], kAdc3800);  // cleared, then this packet's sample
    // 0x7FFF fills the slots that have no sample yet. It is far above real readings such as 2500
    // for 3050 mV, so an average that includes one cannot look critically low.
    EXPECT_EQ(g.VoltageHistory[1], 0x7FFF);
    EXPECT_EQ(g.VoltageHistory[3], 0x7FFF);
}

TEST_F(CycleCore, CalibrationRequestFollowsChargeForm) {
    struct Case {
        DWORD form;
        LONG state;
        std::vector<std::string> calls;
        LONG charge;
    };
    const Case kCases[] = {
        {0, kCalibrated, {}, 300 * kCap},  // the saved charge is restored
        {2, kRequested, {"dialog"}, 200 * kCap},
        {1, kRequested, {"ctlpnl"}, 200 * kCap},
        {7, kRequested, {"ctlpnl"}, 200 * kCap},
    };
    for (const Case& c : kCases) {
        RecordingEnv fresh;
        // Drops the recordings of the previous case; the gauge state is shared by all cases and is
        // set back field by field below.
        env = fresh;
        g.CalibrationState = kUncalibrated;
        g.Charge = 200 * kCap;
        // Matches the version 0 in the packet, so no version is published and `calls` holds only
        // the request to the user.
        g.PublishedPicVersion = 0;
        g.ShellReady = 1;
        env.charge_form = c.form;
        // Different from the current 200 * kCap, so a restored charge can be told from one left
        // alone.
        env.saved_charge = 300 * kCap;
        Cycle(Packet(kNimh, kAdc3800));
        EXPECT_EQ(g.CalibrationState, c.state) << c.form;
        EXPECT_EQ(env.calls, c.calls) << c.form;
        EXPECT_EQ(g.Charge, c.charge) << c.form;
        EXPECT_EQ(env.nested, c.form == 0 ? 1 : 0) << c.form;
        EXPECT_EQ(env.valid, c.form == 0 ? std::vector<bool>{true} : std::vector<bool>{}) << c.form;
    }
    // Asked once: a second cycle in Requested asks nobody.
    env.calls.clear();
    Cycle(Packet(kNimh, kAdc3800));
    EXPECT_TRUE(env.calls.empty());
}

TEST_F(CycleCore, NoCalibrationRequestBeforeTheShellOrForAlkalinePacks) {
    env.charge_form = 2;
    Cycle(Packet(kNimh, kAdc3800));
    EXPECT_EQ(g.CalibrationState, kUncalibrated);
    // With the shell ready and the state set back, the chemistry is the one thing left that can
    // hold the request back.
    g.ShellReady = 1;
    g.CalibrationState = kUncalibrated;
    Cycle(Packet(kAlkaline, kAdc3600));
    EXPECT_EQ(g.CalibrationState, kCalibrated);
    EXPECT_TRUE(env.calls.empty());
}

TEST_F(CycleCore, CriticalOffExternalPowerAsksForSuspendEverySecondCycle) {
    g.CalibrationState = kCalibrated;
    g.Charge = 200 * kCap;
    std::vector<int> flags, suspends;
    for (int i = 0; i < 10; ++i) {
        Cycle(Packet(kNimh, kAdc3050));
        flags.push_back(Flag());
        suspends.push_back(env.suspends);
    }
    // Four real samples are needed before the average can fall below 3100 mV.
    EXPECT_EQ(flags, (std::vector<int>{1, 1, 1, 4, 4, 4, 4, 4, 4, 4}));
    // The critical cycles begin with the fourth. The first request comes at the third critical
    // cycle in a row, and further ones at every second cycle after it.
    EXPECT_EQ(suspends, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 2, 2, 3}));

    // On external power the count starts over and the flag is not critical.
    env.ac = true;
    Cycle(Packet(kNimh, kAdc3050));
    EXPECT_EQ(Flag(), BATTERY_FLAG_LOW);
    EXPECT_EQ(g.CriticalCount, 0u);
    env.ac = false;
    Cycle(Packet(kNimh, kAdc3050));
    Cycle(Packet(kNimh, kAdc3050));
    EXPECT_EQ(env.suspends, 3);
    // A cycle without readings leaves the count alone.
    Cycle(std::nullopt);
    // Two critical cycles since external power went away, and the failed read neither adds to them
    // nor clears them. The next critical cycle is therefore the third and asks again.
    EXPECT_EQ(g.CriticalCount, 2u);
    Cycle(Packet(kNimh, kAdc3050));
    EXPECT_EQ(env.suspends, 4);
}

TEST_F(CycleCore, ExternalPowerChangesReachTheBacklightAndThePowerManager) {
    struct Step {
        bool ac;
        std::vector<std::string> calls;
    };
    // Only changes are reported, so the first step, which matches the starting state, and the
    // repeated ones make no calls. Power coming on signals user activity before the backlight;
    // power going off tells the backlight alone.
    const Step kSteps[] = {
        {false, {}}, {true, {"activity", "backlight 1"}}, {true, {}}, {false, {"backlight 0"}},
        {false, {}},
    };
    for (const Step& s : kSteps) {
        env.calls.clear();
        env.ac = s.ac;
        Cycle(std::nullopt);  // the notifications come before the PIC is read
        EXPECT_EQ(env.calls, s.calls) << s.ac;
        EXPECT_EQ(record.ACLineStatus, s.ac ? 1 : 0);
        EXPECT_EQ(g.AcOnline, s.ac ? 1 : 0);
    }
}

TEST_F(CycleCore, FirmwareVersionIsPublishedOnceAndRetriedAfterAFailedWrite) {
    g.MxBoard = 1;
    PicPacket p = Packet(kNimh, kAdc3800);
    p.Version = 0x0107;
    env.publish_succeeds = false;
    Cycle(p);
    EXPECT_EQ(env.calls, (std::vector<std::string>{"version 263", "page 1.7"}));
    // The version is remembered only after a successful write, and that is what makes the next
    // cycle try again. The shared page is stored on both attempts, from the high and low byte of
    // 0x0107.
    EXPECT_EQ(g.PublishedPicVersion, 0);
    env.calls.clear();
    env.publish_succeeds = true;
    Cycle(p);
    EXPECT_EQ(env.calls, (std::vector<std::string>{"version 263", "page 1.7"}));
    EXPECT_EQ(g.PublishedPicVersion, 0x0107);
    env.calls.clear();
    Cycle(p);
    EXPECT_TRUE(env.calls.empty());

    // With MxBoard at 0 a new version (0x010C = 268) is still published, but the shared page is
    // not written.
    g.MxBoard = 0;
    p.Version = 0x010C;
    Cycle(p);
    EXPECT_EQ(env.calls, (std::vector<std::string>{"version 268"}));
}

}  // namespace
