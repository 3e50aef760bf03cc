// The battery-usage stopwatch on its own, under the virtual clock: what starting, stopping
// and a new usage period (reset) do to the current and previous figures, and what a resume
// does to a running and to a stopped stopwatch.
#include <gtest/gtest.h>

#include "battery/frame/time_accounting.h"
#include "ce/clock.h"

namespace {

using std::chrono::milliseconds;

struct Figures {
    DWORD usage_ms;
    DWORD previous_ms;
};

class StopwatchTest : public ::testing::Test {
  protected:
    // The stopwatch as a test case finds it: `usage_ms` counted so far and, when running,
    // a stretch that starts now.
    void Prepare(bool running, DWORD usage_ms, DWORD previous_ms) {
        ResetTimeAccounting();
        TimeAccounting.LastChangeTime = 1;  // stamped
        TimeAccounting.UsageMs = usage_ms;
        TimeAccounting.PreviousUsageMs = previous_ms;
        TimeAccounting.StopwatchRunning = running ? 1 : 0;
        TimeAccounting.StopwatchStartTick = GetTickCount();
    }
    Figures Read() {
        Figures f{};
        GetLifetimeInfo(nullptr, &f.usage_ms, &f.previous_ms);
        return f;
    }

    ce::clock::VirtualTimeScope clock;
};

TEST_F(StopwatchTest, StartStopAndNewPeriod) {
    struct {
        const char* what;
        bool running;
        DWORD usage_ms, previous_ms;
        BOOL start, reset;
        Figures expected;  // 5 s before the call, 3 s after it
    } const cases[] = {
        {"stop adds the running stretch", true, 1000, 0, FALSE, FALSE, {6000, 0}},
        {"start leaves a running stopwatch alone", true, 1000, 0, TRUE, FALSE, {9000, 0}},
        {"start on a stopped one runs from now", false, 1000, 0, TRUE, FALSE, {4000, 0}},
        {"new period while running, kept running", true, 1000, 7, TRUE, TRUE, {3000, 6000}},
        // The stretch before the call belongs to the period that ended, and only to it.
        {"new period while running, stopped", true, 1000, 7, FALSE, TRUE, {0, 6000}},
        {"new period of a stopped stopwatch", false, 1000, 7, TRUE, TRUE, {3000, 1000}},
        {"new period with nothing counted", false, 0, 7, FALSE, TRUE, {0, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.running, c.usage_ms, c.previous_ms);
        clock.RunFor(milliseconds(5000));
        RunStopwatch(c.start, c.reset);
        clock.RunFor(milliseconds(3000));
        const Figures f = Read();
        EXPECT_EQ(f.usage_ms, c.expected.usage_ms);
        EXPECT_EQ(f.previous_ms, c.expected.previous_ms);
    }
}

// The stopwatch counts time on battery only; a resume does not change whether the device
// runs on battery.
TEST_F(StopwatchTest, ResumeRestartsOnlyARunningStopwatch) {
    struct {
        const char* what;
        bool running;
        DWORD expected_usage_ms;  // 1000 counted, 5 s before the resume, 3 s after it
    } const cases[] = {
        {"on battery", true, 9000},
        {"on external power", false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.running, 1000, 0);
        clock.RunFor(milliseconds(5000));
        RunPowerOnStep();
        clock.RunFor(milliseconds(3000));
        EXPECT_EQ(Read().usage_ms, c.expected_usage_ms);
        EXPECT_EQ(TimeAccounting.StopwatchRunning, c.running ? 1 : 0);
    }
}

}  // namespace
