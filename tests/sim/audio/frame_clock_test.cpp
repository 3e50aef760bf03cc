// The frame clock rounds index / rate down to the nanosecond without drifting, also for
// indices whose product with a billion leaves 64 bits.
#include "sim/audio/frame_clock.h"

#include <gtest/gtest.h>

namespace {

TEST(FrameClockTest, FrameTimesAreExactToTheNanosecondForLongRuns) {
    struct Case {
        uint64_t index;
        uint32_t rate_hz;
        int64_t ns;
    };
    constexpr Case kCases[] = {
        {0, 48000, 0},
        {7, 8000, 875000},
        {1024, 44100, 23219954},                      // rounded down
        {1099511640121, 48000, 22906492502520833},    // index * 1e9 needs 80 bits
        {17592186044415, 44100, 398915783320068027},  // close to the 64-bit limit
    };
    for (const Case& c : kCases) {
        const sim::audio::FrameClock clock{ce::clock::Nanos(5), c.rate_hz};
        EXPECT_EQ(clock.Time(c.index).count(), 5 + c.ns) << c.index << " at " << c.rate_hz;
    }
}

}  // namespace
