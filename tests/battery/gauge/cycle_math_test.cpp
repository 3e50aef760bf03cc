// The gauge's integer formulas, each as a table of readings and the values they give.
#include <gtest/gtest.h>

#include "battery/gauge/cycle_math.h"

namespace {

TEST(CycleMath, ConvertsRawReadings) {
    EXPECT_EQ(PackVoltageMv(2700, 2700), 3294u);
    EXPECT_EQ(PackVoltageMv(0, 0), 0u);
    EXPECT_EQ(PackVoltageMv(0xFFFF, 0xFFFF), 61u * 131070u / 100u);  // no overflow
    EXPECT_EQ(NimhTemperatureTenths(1000), 620);
    EXPECT_EQ(NimhTemperatureTenths(0), 880);
    EXPECT_EQ(NimhTemperatureTenths(4000), 880 - 1040);  // below zero, signed
    EXPECT_EQ(CurrentPerCountMa(5000), 180);
    EXPECT_EQ(CurrentPerCountMa(1000), 900);
}

TEST(CycleMath, CounterDifferenceAddsSixtyFiveThousandFiveHundredThirtyFiveOnWrap) {
    struct Case {
        WORD now, previous;
        LONG delta;
    };
    constexpr Case kCases[] = {
        {103, 100, 3},       {4, 65530, 9},  // 65535 is added, not 65536
        {0, 0xFFFF, 0},      {200, 200, 0},
        {0x8000, 0x8000, 0},  // the start-up baseline against an equal count
    };
    for (const Case& c : kCases)
        EXPECT_EQ(CounterDelta(c.now, c.previous), c.delta) << c.now << " after " << c.previous;
}

TEST(CycleMath, AlkalineChargeFollowsTheLineBetweenEmptyAndFull) {
    struct Case {
        DWORD mv;
        LONG charge;
    };
    constexpr Case kCases[] = {
        {2699, 0},          {2700, 0}, {3600, 900 * 888},  // 799200 units, 49 percent of 4000 mAh
        {4500, 1800 * 888},  // the step is rounded down first: a little under full
        {4501, 1600000},
    };
    for (const Case& c : kCases) EXPECT_EQ(AlkalineCharge(c.mv, 4000), c.charge) << c.mv;
}

TEST(CycleMath, CompensatedVoltageAddsTheDropOverTheInternalResistance) {
    struct Case {
        LONG mv, current, tenths, expected;
    };
    constexpr Case kCases[] = {
        {3350, -500, 250, 3450},   // warm: 200 mOhm
        {3350, -500, 60, 3450},    // 6.0 degrees counts as warm
        {3350, -500, -100, 3696},  // 200 + 493 mOhm
        {3350, 300, 0, 3235},      // charging current lowers it: 385 mOhm
        {3350, 0, -400, 3350},
        {3350, -1, 250, 3350},  // division truncates toward zero
        // 40000 discharge counts in one 5 s interval at 0.0 degrees: the drop over 385 mOhm
        // is larger than a 32-bit product holds, the voltage is not.
        {3350, -7200000, 0, 3350 + 2772000},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(CompensatedVoltage(c.mv, c.current, c.tenths), c.expected)
            << c.mv << " mV, " << c.current << " mA, " << c.tenths;
}

TEST(CycleMath, NimhEstimatesNearEmpty) {
    EXPECT_EQ(NimhMeasuredEstimate(3200, 4000), 300 * 400);
    EXPECT_EQ(NimhMeasuredEstimate(2800, 4000), -100 * 400);  // below the zero point, signed
    EXPECT_EQ(NimhCompensatedEstimate(3300, 4000), 400 * 320);
}

TEST(CycleMath, AmbientThermistorTable) {
    struct Case {
        LONG adc, tenths;
    };
    constexpr Case kCases[] = {
        {1519, 0}, {1600, -15}, {581, 250},   {4000, -400}, {3585, -400},
        {99, 700}, {100, 700},  {3584, -399}, {101, 698},
    };
    for (const Case& c : kCases) EXPECT_EQ(AmbientTemperatureTenths(c.adc), c.tenths) << c.adc;
}

TEST(CycleMath, HistoryAverageAndCriticalSpacing) {
    const WORD sentinels[4] = {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF};
    EXPECT_EQ(HistoryAverageMv(sentinels), 61u * 4 * 0x7FFF / 200);  // about 40 V
    const WORD low[4] = {2500, 2500, 2500, 2500};
    EXPECT_EQ(HistoryAverageMv(low), 3050u);
    EXPECT_EQ(CriticalRepeatCycles(5000), 2u);
    EXPECT_EQ(CriticalRepeatCycles(10000), 1u);
    EXPECT_EQ(CriticalRepeatCycles(1000), 10u);
    EXPECT_EQ(CriticalRepeatCycles(3000), 4u);
}

TEST(CycleMath, CommandByte) {
    struct Case {
        LONG vehicle;
        BYTE percent;
        bool reset_ack;
        BYTE command;
    };
    constexpr Case kCases[] = {
        {0, 95, false, 0x80}, {1, 91, false, 0xA0},
        {1, 90, false, 0x80}, {1, 255, false, 0xA0},  // unknown percent counts as above 90
        {1, 95, true, 0xE0},  {0, 50, true, 0xC0},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(ComposePicCommand(c.vehicle, c.percent, c.reset_ack), c.command)
            << c.vehicle << " " << int{c.percent} << " " << c.reset_ack;
}

TEST(CycleMath, SleepEndsOnTheNextMultipleOfTheInterval) {
    EXPECT_EQ(MsToNextMultiple(12340, 5000), 2660u);
    EXPECT_EQ(MsToNextMultiple(15000, 5000), 5000u);  // never 0
    EXPECT_EQ(MsToNextMultiple(14999, 5000), 1u);
    // Near the wrap of the tick counter one interval comes out short.
    EXPECT_EQ(MsToNextMultiple(0xFFFFFFFFu, 5000), 5000u - 0xFFFFFFFFu % 5000u);
}

TEST(CycleMath, VersionText) {
    EXPECT_EQ(PicVersionText(0x0107), u"1.07");
    EXPECT_EQ(PicVersionText(0x010C), u"1.12");
    EXPECT_EQ(PicVersionText(0x0000), u"0.00");
    EXPECT_EQ(PicVersionText(0xFFFF), u"255.255");
}

}  // namespace
