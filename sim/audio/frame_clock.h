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
        // index * 1e9 / rate, split into whole seconds and the rest so that no product
        // needs more than 64 bits (the device's compiler has no 128-bit integers).
        const uint64_t seconds = index / rate_hz;
        const uint64_t rest_ns = (index % rate_hz) * 1'000'000'000u / rate_hz;
        return anchor + ce::clock::Nanos(static_cast<int64_t>(seconds * 1'000'000'000u + rest_ns));
    }
    bool operator==(const FrameClock&) const = default;
};

}  // namespace sim::audio
