// A seeded source of random numbers that gives the same numbers from a seed on every
// build and host (splitmix64): for schedules, soaks and anything else a seed must name.
//
//   ce::SeededRandom random(42);
//   int64_t delay_ms = random.In(0, 2000);
//   if (random.Chance(8)) InjectFault();
#pragma once

#include <cstdint>

namespace ce {

class SeededRandom {
  public:
    explicit SeededRandom(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number from lo to hi, both included.
    int64_t In(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
    }
    // True once in `one_in` draws on average.
    bool Chance(int one_in) { return Next() % static_cast<uint64_t>(one_in) == 0; }

  private:
    uint64_t state_;
};

}  // namespace ce
