// The gnuplot program that devsim plot draws battery logs with: every value the driver can
// write is drawn (beyond a panel's scale at its edge, marked), the current is a moving
// average over the raw readings, and events of one moment mark rows of their own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "plot/battery_plot.h"

namespace {

// The lines of the named data block ("$readings << EOD" ... "EOD").
std::vector<std::string> Block(const std::string& script, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(script.substr(script.find(name + " << EOD\n") + name.size() + 8));
    for (std::string line; std::getline(in, line) && line != "EOD";) lines.push_back(line);
    return lines;
}

// A day of a reading every 5 s for ten minutes, the current flickering by one count.
devsim::LogDay Day() {
    devsim::LogDay day;
    day.name = "day_2008_03_07.csv";
    for (int i = 0; i < 120; ++i) {
        devsim::LogPoint p;
        p.time_s = 1204848000 + 5 * i;
        p.reading = true;
        p.percent = 50;
        p.voltage_mv = 3800;
        p.current_ma = i % 2 ? -250 : -240;
        p.temperature_tenths_c = 250;
        day.points.push_back(p);
    }
    return day;
}

TEST(BatteryPlotScriptTest, AnOutlierIsDrawnAtTheScalesEdgeAndMarked) {
    devsim::LogDay day = Day();
    day.points[60].current_ma = -5879340;  // a counter jump
    day.points[61].percent = 150;
    const std::string script = devsim::PlotScript({day}, devsim::PlotFormat::kSvg);
    const std::vector<std::string> clipped = Block(script, "$clipped2");
    ASSERT_EQ(clipped.size(), 1u);
    EXPECT_EQ(clipped[0], std::to_string(day.points[60].time_s) + " -20000");
    EXPECT_EQ(Block(script, "$clipped0").size(), 1u);
    EXPECT_NE(script.find("beyond the scale, drawn at its edge (1)"), std::string::npos);
    // The outlier stays out of its neighbours' averages.
    std::istringstream line59(Block(script, "$readings")[59]);
    double time = 0, percent = 0, mv = 0, ma = 0;
    line59 >> time >> percent >> mv >> ma;
    EXPECT_GE(ma, -250);
    EXPECT_LE(ma, -240);
}

TEST(BatteryPlotScriptTest, TheCurrentIsAMovingAverageOfTheRawReadings) {
    const std::string script = devsim::PlotScript({Day()}, devsim::PlotFormat::kSvg);
    const std::vector<std::string> readings = Block(script, "$readings");
    ASSERT_EQ(readings.size(), 120u);
    // Away from the ends, every line draws the mean of -240 and -250: no flicker.
    for (size_t i = 10; i < 110; ++i) {
        std::istringstream fields(readings[i]);
        double time = 0, percent = 0, mv = 0, ma = 0;
        fields >> time >> percent >> mv >> ma;
        EXPECT_NEAR(ma, -245, 0.5) << readings[i];
    }
    EXPECT_NE(script.find("current, 1-minute average"), std::string::npos);
}

TEST(BatteryPlotScriptTest, EventsOfOneMomentMarkRowsOfTheirOwn) {
    devsim::LogDay day = Day();
    day.points[30].events = devsim::kEventSuspend | devsim::kEventPfiIrq | devsim::kEventPfiCriticalSuspend;
    const std::string script = devsim::PlotScript({day}, devsim::PlotFormat::kSvg);
    std::vector<std::string> rows;
    for (const char* event : {"$event1 using 1:(", "$event2 using 1:(", "$event3 using 1:("}) {
        const size_t at = script.find(event);
        ASSERT_NE(at, std::string::npos) << event;
        rows.push_back(script.substr(at + std::string(event).size(), 3));
    }
    EXPECT_NE(rows[0], rows[1]);
    EXPECT_NE(rows[1], rows[2]);
    EXPECT_NE(rows[0], rows[2]);
}

}  // namespace
