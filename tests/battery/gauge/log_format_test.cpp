// The text of the battery log: header, line layout, file name and the low-battery events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "battery/gauge/battery_log.h"

namespace {

// The date fields stay zero; a log line prints only the time of day.
SYSTEMTIME At(WORD hour, WORD minute, WORD second) {
    SYSTEMTIME t{};
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

// The 342 characters include the closing CR LF, and 22 commas separate 23 names.
TEST(LogFormat, HeaderIsTheTwentyThreeColumnNames) {
    const std::string header = kBatteryLogHeader;
    EXPECT_EQ(header.size(), 342u);
    EXPECT_EQ(header.rfind("Time,Have Packet,PIC Hi Volt ADC,", 0), 0u);
    size_t commas = 0;
    for (char c : header) commas += c == ',';
    EXPECT_EQ(commas, 22u);
    EXPECT_NE(header.find(",PIC Status,SPS ACLineStatus,"), std::string::npos);
    EXPECT_EQ(header.substr(header.size() - 24), "Low Batt,Very Low Batt\r\n");
}

// The 23 fields are the time, the packet flag, eight packet words, seven record values and six
// events. Only the version and status words are in hex, without leading zeros; hour, minute and
// second are padded with spaces to two places.
TEST(LogFormat, LineCarriesRawWordsInHexAndTheRecordSigned) {
    const SYSTEMTIME t = At(7, 5, 30);
    PicPacket p{2700, 2650, 1000, 200, 100, 0x0107, 581, 0x0230};
    PowerStatusRecord r{};
    r.ACLineStatus = 0;
    r.BatteryFlag = 1;
    r.BatteryLifePercent = 49;
    r.BatteryVoltage = 3263;
    r.BatteryCurrent = -360;
    r.BatteryTemperature = -15;
    r.BatteryChemistry = 3;
    const LogEvents events{1, 0, 0, 1, 0, 0};
    EXPECT_EQ(FormatLogLine(t, true, p, r, events),
              " 7: 5:30,1,2700,2650,1000,200,100,0x107,581,0x230,0,1,49,3263,-360,-15,3,1,0,0,1,0,"
              "0\r\n");
}

// External power is still logged as 1 without a packet, while 255 marks flag, percent and
// chemistry as unknown.
TEST(LogFormat, LineWithoutPacketShowsZerosAndTheUnknownRecord) {
    const SYSTEMTIME t = At(23, 59, 59);
    PowerStatusRecord r{};
    r.ACLineStatus = 1;
    r.BatteryFlag = 255;
    r.BatteryLifePercent = 255;
    r.BatteryChemistry = 255;
    EXPECT_EQ(FormatLogLine(t, false, PicPacket{}, r, LogEvents{}),
              "23:59:59,0,0,0,0,0,0,0x0,0,0x0,1,255,255,0,0,0,255,0,0,0,0,0,0\r\n");
}

// Month and day are padded with zeros to two digits, and an empty id leaves the leading
// underscore.
TEST(LogFormat, FileNameKeepsTheDeviceIdInsideTheLogFolder) {
    SYSTEMTIME d{};
    d.wYear = 2008;
    d.wMonth = 3;
    d.wDay = 7;
    EXPECT_EQ(LogFileName(u"ABC", d), u"Battery Logs\\ABC_2008_03_07.csv");
    EXPECT_EQ(LogFileName(u"", d), u"Battery Logs\\_2008_03_07.csv");

    struct Case {
        std::u16string id, safe;
    };
    // Each replaced character becomes one underscore, so the length is kept. Dots are replaced
    // only in runs of two or more.
    const Case kCases[] = {
        {u"ABC", u"ABC"},           {u"PX-27.1", u"PX-27.1"},  // a single dot stays
        {u"..\\..\\x", u"______x"},                            // no way out of the folder
        {u"a/b", u"a_b"},           {u"C:", u"C_"},            // no drive or device name
        {u"A\tB\x7F", u"A_B_"},                                // control characters
        {u"x...y", u"x___y"},
    };
    for (const Case& c : kCases) EXPECT_EQ(FileNameSafeDeviceId(c.id), c.safe);
}

// Flag 2 means low and 4 critical. An event is raised only when one of them differs from the last
// of the two seen; other values in between do not rearm it, so 1 2 1 2 gives a single low event.
TEST(LogFormat, LowBatteryEventsNeedAChangeBetweenLowAndCritical) {
    struct Case {
        const char* what;
        std::vector<BYTE> flags;
        std::vector<std::pair<LONG, LONG>> events;  // LowBatt, VeryLowBatt after each flag
    };
    const Case kCases[] = {
        {"1 2 1 2", {1, 2, 1, 2}, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}},
        {"1 2 4 2", {1, 2, 4, 2}, {{0, 0}, {1, 0}, {0, 1}, {1, 0}}},
        {"4 8 4", {4, 8, 4}, {{0, 1}, {0, 0}, {0, 0}}},
        {"255 2 2", {255, 2, 2}, {{0, 0}, {1, 0}, {0, 0}}},
    };
    for (const Case& c : kCases) {
        // Flags within a case share one state. Carried over from the first case, it would suppress
        // the low event the second case expects.
        GaugeState g;
        for (size_t i = 0; i < c.flags.size(); ++i) {
            NoteLowBatteryEvents(g, c.flags[i]);
            // Reading with exchange also clears the event, so a 1 cannot leak into the next flag's
            // check.
            EXPECT_EQ(g.LowBatt.exchange(0), c.events[i].first) << c.what << " at " << i;
            EXPECT_EQ(g.VeryLowBatt.exchange(0), c.events[i].second) << c.what << " at " << i;
        }
    }
}

}  // namespace
