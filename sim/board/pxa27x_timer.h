// The PXA27x operating-system timer (developer's manual, "Operating System Timers"): the
// free-running counter OSCR0 at 3.25 MHz, taken from the platform clock, and the match,
// status, watchdog-enable and interrupt-enable registers as plain storage.
//
// A driver's delay spins on OSCR0. Under virtual time the clock stands still while a
// thread runs, so each read of OSCR0 first charges the clock with the time one spin
// iteration takes; a spin for N ticks then ends after about N / 3.25 MHz of virtual time.
//
//   auto timer = std::make_shared<sim::pxa27x::OsTimer>();
//   ce::mmio::AddRegion(0x40A00000, sim::pxa27x::ostimer::kBlockBytes, timer, "os timer");
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "ce/clock.h"
#include "ce/kobject.h"
#include "ce/mmio.h"

namespace sim::pxa27x {

namespace ostimer {
constexpr uint32_t kOSMR0 = 0x00;  // match registers 0-3
constexpr uint32_t kOSMR3 = 0x0C;
constexpr uint32_t kOSCR0 = 0x10;  // the counter
constexpr uint32_t kOSSR = 0x14;   // match status, write 1 to clear
constexpr uint32_t kOWER = 0x18;   // watchdog enable
constexpr uint32_t kOIER = 0x1C;   // interrupt enable
constexpr uint32_t kBlockBytes = 0xE0;
constexpr uint64_t kTicksPerSecond = 3'250'000;
}  // namespace ostimer

class OsTimer : public ce::mmio::RegisterModel {
  public:
    // `spin_cost`: the virtual time a read of OSCR0 charges (one spin iteration).
    explicit OsTimer(ce::clock::Nanos spin_cost = std::chrono::microseconds(1));

    uint32_t Read32(uint32_t offset) override;
    void Write32(uint32_t offset, uint32_t value) override;

    // Called on every read of OSCR0, before the read charges the clock; returns the time
    // of the observer's next event (kNever for none), where the read's step of the spin
    // ends at the latest. A model that does not wait for each of its events on the clock
    // (the DMA moving bursts in blocks) has a spin meet them all the same. Set it before
    // the timer is read.
    void SetSpinObserver(std::function<ce::clock::Nanos()> observer);

    // The counter now, without charging the clock.
    uint32_t Count() const;
    // OSCR0 at platform clock time `at` (ticks since the clock's zero, plus what a write
    // to OSCR0 set), modulo 2^32.
    uint32_t CountAt(ce::clock::Nanos at) const;

  private:
    const ce::clock::Nanos spin_cost_;
    mutable ce::kernel::HostMutex mutex_;
    // Added to the ticks of the platform clock; read without the lock by every spin.
    std::atomic<uint32_t> count_offset_{0};
    std::function<ce::clock::Nanos()> spin_observer_;
    std::array<uint32_t, ostimer::kBlockBytes / 4> plain_{};
};

}  // namespace sim::pxa27x
