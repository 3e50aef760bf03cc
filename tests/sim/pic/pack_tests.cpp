// The battery pack model and the thermistors: what the microcontroller measures, in the
// units the gauge reads them in.
#include <gtest/gtest.h>

#include <cmath>

#include "frame_reader.h"
#include "sim/pic/battery_pack.h"
#include "sim/pic/thermistor.h"

namespace {

using sim::pic::BatteryPack;
using sim::pic::ChargePhase;
using sim::pic::Chemistry;
using std::chrono::hours;
using std::chrono::minutes;

TEST(PicPack, CountersCountQuarterMilliampHoursAndWrapAt16Bits) {
    BatteryPack pack({.capacity_mah = 4000, .state_of_charge = 0.8, .load_ma = 250});
    pack.AdvanceTo(hours(1));
    EXPECT_EQ(pack.Reading().DischargeCount, 1000);  // 250 mAh
    EXPECT_NEAR(pack.StateOfCharge(), 0.8 - 250.0 / 4000, 1e-9);
    EXPECT_EQ(pack.Reading().ChargeCount, 0);

    BatteryPack big({.capacity_mah = 20000, .state_of_charge = 1.0, .load_ma = 1000});
    big.AdvanceTo(hours(17));  // 17000 mAh = 68000 counts
    EXPECT_EQ(big.Reading().DischargeCount, 68000 - 65536);

    // A pack made on one clock keeps counting when the clock restarts from zero (a
    // virtual-time scope opened after the model was attached).
    BatteryPack early({.load_ma = 250}, hours(5));
    early.AdvanceTo(std::chrono::seconds(0));
    early.AdvanceTo(hours(1));
    EXPECT_EQ(early.Reading().DischargeCount, 1000);
}

// A swap changes the pack, not the board: the microcontroller's counters, the device's
// load and the firmware go on as they were, so a gauge sees no jump in the counts.
TEST(PicPack, ASwapChangesOnlyThePack) {
    BatteryPack pack({.capacity_mah = 4000, .state_of_charge = 0.8, .load_ma = 250});
    pack.SetLoad(1200, hours(0));
    pack.AdvanceTo(hours(1));  // 1200 mAh out: 4800 counts
    const sim::pic::Packet before = pack.Reading();
    ASSERT_EQ(before.DischargeCount, 4800);
    struct Case {
        const char* what;
        sim::pic::PackConfig next;
    };
    const Case cases[] = {
        {"NiMH for NiMH", {.chemistry = Chemistry::kNiMH, .capacity_mah = 2000, .state_of_charge = 0.3}},
        {"for an alkaline pack", {.chemistry = Chemistry::kAlkaline, .capacity_mah = 3000, .state_of_charge = 0.9}},
        {"out of the slot", {.fitted = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BatteryPack swapped = pack;
        swapped.SwapPack(c.next, hours(1));
        const sim::pic::Packet after = swapped.Reading();
        EXPECT_EQ(after.DischargeCount, before.DischargeCount);
        EXPECT_EQ(after.ChargeCount, before.ChargeCount);
        EXPECT_EQ(after.Version, before.Version);
        EXPECT_EQ(swapped.LoadMa(), 1200);
        EXPECT_EQ(swapped.Config().chemistry, c.next.chemistry);
        EXPECT_EQ(swapped.Config().capacity_mah, c.next.capacity_mah);
        EXPECT_DOUBLE_EQ(swapped.StateOfCharge(), c.next.state_of_charge);
        EXPECT_EQ(swapped.CurrentMa(), c.next.fitted ? -1200 : 0);
        // Counting goes on from there at the same load: 300 mAh in a quarter hour.
        swapped.AdvanceTo(hours(1) + minutes(15));
        EXPECT_EQ(swapped.Reading().DischargeCount, c.next.fitted ? 4800 + 1200 : 4800);
    }

    // On the charger the new pack is charged from the phase its own charge asks for.
    BatteryPack charging({.state_of_charge = 0.95, .external_power = true});
    ASSERT_EQ(charging.Phase(), ChargePhase::kTopOff);
    charging.SwapPack({.state_of_charge = 0.02}, minutes(1));
    EXPECT_EQ(charging.Phase(), ChargePhase::kPreCharge);
}

TEST(PicPack, ChargerRunsThroughItsPhasesToTheFullChargeReport) {
    BatteryPack pack({.capacity_mah = 4000, .state_of_charge = 0.5, .load_ma = 250});
    pack.AdvanceTo(hours(1));
    ASSERT_EQ(pack.Reading().DischargeCount, 1000);
    const int resting_mv = pack.VoltageMv();

    pack.SetExternalPower(true, hours(1));
    sim::pic::Packet reading = pack.Reading();
    EXPECT_EQ(reading.Status & sim::pic::kStatusChargePhase, 2);  // fast charge
    EXPECT_EQ(pack.CurrentMa(), 1000);
    EXPECT_GT(pack.VoltageMv(), resting_mv);

    pack.AdvanceTo(hours(3) + minutes(30));  // past 90 percent
    EXPECT_EQ(pack.Phase(), ChargePhase::kTopOff);
    EXPECT_FALSE(pack.FullCharge());

    pack.AdvanceTo(hours(5));
    reading = pack.Reading();
    EXPECT_EQ(reading.Status & sim::pic::kStatusChargePhase, 8);  // not charging any more
    EXPECT_NE(reading.Status & sim::pic::kStatusFullCharge, 0);
    EXPECT_EQ(reading.DischargeCount, 0);  // restarts with the full-charge report
    EXPECT_DOUBLE_EQ(pack.StateOfCharge(), 1.0);
    // 0.5625 of the pack at 92 percent, fast then top-off: about 2446 mAh put in.
    EXPECT_NEAR(reading.ChargeCount, 4 * 0.5625 * 4000 / 0.92, 20);

    pack.SetExternalPower(false, hours(5));
    pack.AdvanceTo(hours(6));
    reading = pack.Reading();
    EXPECT_EQ(reading.Status & (sim::pic::kStatusChargePhase | sim::pic::kStatusFullCharge), 0);
    EXPECT_EQ(reading.DischargeCount, 1000);
}

TEST(PicPack, AFlatPackGivesNoMoreCurrentUntilItIsCharged) {
    // 10 percent of 4000 mAh at 250 mA lasts 1.6 hours; the load goes on for three.
    BatteryPack pack({.capacity_mah = 4000, .state_of_charge = 0.1, .load_ma = 250});
    pack.AdvanceTo(hours(3));
    EXPECT_EQ(pack.StateOfCharge(), 0.0);
    EXPECT_EQ(pack.CurrentMa(), 0);
    EXPECT_NEAR(pack.Reading().DischargeCount, 4 * 400, 1);  // what the pack held
    EXPECT_EQ(pack.VoltageMv(), 2900);                       // at rest, nothing drawn

    pack.SetExternalPower(true, hours(3));
    EXPECT_EQ(pack.Phase(), ChargePhase::kPreCharge);
    pack.AdvanceTo(hours(4));
    EXPECT_GT(pack.StateOfCharge(), 0.0);
    pack.SetExternalPower(false, hours(4));
    EXPECT_EQ(pack.CurrentMa(), -250);  // the device runs from the pack again

    // A pack set flat by hand stops at once; set charged again, it delivers.
    BatteryPack set({.state_of_charge = 0.5, .load_ma = 250});
    set.SetStateOfCharge(0.0, minutes(0));
    EXPECT_EQ(set.CurrentMa(), 0);
    set.SetStateOfCharge(0.5, minutes(0));
    EXPECT_EQ(set.CurrentMa(), -250);
}

TEST(PicPack, VoltageWordsGiveSensiblePercentsWithTheGaugesEstimates) {
    struct Case {
        Chemistry chemistry;
        double state_of_charge;
    };
    const Case cases[] = {
        {Chemistry::kAlkaline, 0.05}, {Chemistry::kAlkaline, 0.5}, {Chemistry::kAlkaline, 0.95},
        {Chemistry::kNiMH, 0.02},     {Chemistry::kNiMH, 0.05},    {Chemistry::kNiMH, 0.08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.chemistry == Chemistry::kNiMH ? "NiMH " : "alkaline ")
                                        << c.state_of_charge);
        BatteryPack pack({.chemistry = c.chemistry, .state_of_charge = c.state_of_charge});
        const sim::pic::Packet reading = pack.Reading();
        const int mv = pic_test::PackMillivolts(reading);
        EXPECT_NEAR(mv, pack.VoltageMv(), 1);
        EXPECT_NEAR(61 * 2 * reading.LoVoltAdc / 100, mv, 1);  // the history sample
        // Alkaline: straight line from 2700 to 4500 mV. NiMH near empty: 40 mV a percent
        // above 2900 mV.
        const double percent =
            c.chemistry == Chemistry::kAlkaline ? (mv - 2700) / 18.0 : (mv - 2900) / 40.0;
        EXPECT_NEAR(percent, 100 * c.state_of_charge, 3);
    }

    // Above a tenth of its charge a NiMH pack under load stays out of the low region
    // (3300 mV measured, 3400 mV with the drop over 200 mOhm added back).
    for (double soc : {0.15, 0.5, 0.9}) {
        BatteryPack pack({.state_of_charge = soc, .load_ma = 250});
        const int mv = pic_test::PackMillivolts(pack.Reading());
        EXPECT_GE(mv, 3300) << soc;
        EXPECT_GE(mv + 250 * 200 / 1000, 3400) << soc;
    }
}

TEST(PicPack, StatusBitsNameThePack) {
    const sim::pic::Packet nimh = BatteryPack(sim::pic::PackConfig{}).Reading();
    EXPECT_EQ(nimh.Status, sim::pic::kStatusBatteryValid);
    EXPECT_EQ(nimh.Version, 0x0107);

    BatteryPack alkaline({.chemistry = Chemistry::kAlkaline});
    alkaline.SetExternalPower(true, minutes(0));
    alkaline.AdvanceTo(hours(1));
    EXPECT_EQ(alkaline.Reading().Status,
              sim::pic::kStatusBatteryValid | sim::pic::kStatusAlkalinePack);
    EXPECT_EQ(alkaline.Reading().ChargeCount, 0);  // alkaline cells are never charged

    const sim::pic::Packet empty_slot = BatteryPack({.fitted = false}).Reading();
    EXPECT_EQ(empty_slot.Status & sim::pic::kStatusBatteryValid, 0);
    EXPECT_EQ(pic_test::PackMillivolts(empty_slot), 0);
}

TEST(PicThermistors, AmbientFollowsTheTableAndThePackTheLinearLaw) {
    struct Case {
        int tenths_c;
        WORD adc;
    };
    const Case ambient[] = {
        {250, 581},    // a table point
        {0, 1519},     // a table point
        {-15, 1601},   // between -5 and 0 C; the gauge converts 1601 back to -1.5 C
        {-400, 3585},  // the coldest point
        {-500, 3585},  // held below it
        {700, 100},    // the warmest point
        {900, 100},    // held above it
    };
    for (const Case& c : ambient)
        EXPECT_EQ(sim::pic::AmbientAdcFor(c.tenths_c), c.adc) << c.tenths_c;

    // The pack's word reads back as the same tenth of a degree the pack is at.
    for (int tenths_c : {-100, 0, 249, 250, 251, 333, 450, 880}) {
        const int adc = sim::pic::PackAdcFor(tenths_c);
        EXPECT_EQ(880 - 13 * adc / 50, tenths_c) << tenths_c;
    }
    EXPECT_EQ(sim::pic::PackAdcFor(900), 0);  // hotter than the ADC reaches
}

}  // namespace
