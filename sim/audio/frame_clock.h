// When frames play: frame i of a run at a constant rate plays at anchor + i / rate,
// rounded down to the nanosecond, so that a long run never drifts from the rate.
//
//   sim::audio::FrameClock clock{start, 44100};
//   ce::clock::Nanos end_of_half = clock.Time(1024);   // 23219954 ns after start
#pragma once

#include <cstdint>

#include "ce/clock.h"

namespace sim::audio {

struct FrameClock {
    ce::clock::Nanos anchor{};
    uint32_t rate_hz = 48000;

    ce::clock::Nanos Time(uint64_t index) const {
        const unsigned __int128 ns = static_cast<unsigned __int128>(index) * 1'000'000'000u;
        return anchor + ce::clock::Nanos(static_cast<int64_t>(ns / rate_hz));
    }
    bool operator==(const FrameClock&) const = default;
};

}  // namespace sim::audio
