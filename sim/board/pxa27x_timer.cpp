// The OS timer's counter follows the platform clock: ticks = time x 3.25 MHz, kept exact
// in integers (13 ticks every 4 microseconds).
#include "sim/board/pxa27x_timer.h"

#include "ce/kobject.h"

namespace sim::pxa27x {

namespace {

// 3.25 MHz is 13 ticks per 4000 ns.
constexpr int64_t kTicksPerStep = 13;
constexpr int64_t kNanosPerStep = 4000;
static_assert(kTicksPerStep * 1'000'000'000 / kNanosPerStep == ostimer::kTicksPerSecond);

uint64_t TicksAt(ce::clock::Nanos at) {
    const int64_t ns = at.count() < 0 ? 0 : at.count();
    return static_cast<uint64_t>(ns / kNanosPerStep * kTicksPerStep +
                                 ns % kNanosPerStep * kTicksPerStep / kNanosPerStep);
}

}  // namespace

OsTimer::OsTimer(ce::clock::Nanos spin_cost) : spin_cost_(spin_cost) {}

void OsTimer::SetSpinObserver(std::function<ce::clock::Nanos()> observer) {
    spin_observer_ = std::move(observer);
}

uint32_t OsTimer::CountAt(ce::clock::Nanos at) const {
    return static_cast<uint32_t>(TicksAt(at)) + count_offset_.load(std::memory_order_relaxed);
}

uint32_t OsTimer::Count() const {
    return CountAt(ce::clock::Now());
}

uint32_t OsTimer::Read32(uint32_t offset) {
    if (offset == ostimer::kOSCR0) {
        ce::clock::Nanos cost = spin_cost_;
        if (spin_observer_) {
            // A step that ends at the observer's event is followed by one read at that
            // moment, as a spin sees while a thread woken there runs; then time moves on.
            thread_local ce::clock::Nanos t_met = ce::kernel::kNever;
            const ce::clock::Nanos next = spin_observer_();
            const ce::clock::Nanos now = ce::clock::Now();
            if (now == t_met) {
                cost = ce::clock::Nanos{0};
                t_met = ce::kernel::kNever;
            } else if (next > now && next - now <= cost) {
                cost = next - now;
                t_met = next;
            }
        }
        ce::clock::Consume(cost);
        return Count();
    }
    std::lock_guard guard(mutex_);
    return offset % 4 == 0 && offset < ostimer::kBlockBytes ? plain_[offset / 4] : 0;
}

void OsTimer::Write32(uint32_t offset, uint32_t value) {
    if (offset == ostimer::kOSCR0) {
        const uint32_t ticks = static_cast<uint32_t>(TicksAt(ce::clock::Now()));
        count_offset_.store(value - ticks, std::memory_order_relaxed);  // counts on from it
        return;
    }
    std::lock_guard guard(mutex_);
    if (offset % 4 != 0 || offset >= ostimer::kBlockBytes) return;
    if (offset == ostimer::kOSSR)
        plain_[offset / 4] &= ~value;
    else
        plain_[offset / 4] = value;
}

}  // namespace sim::pxa27x
