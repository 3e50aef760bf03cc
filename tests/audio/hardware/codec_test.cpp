// The codec access protocol's bounds and delays on the board: the attempts at the access
// semaphore, the waits for command done, status done and codec ready, and the holds of
// the cold and warm resets. Counts come from the access trace (and the controller's own
// count of its register reads, for a wait longer than the trace keeps), times from the OS
// timer counts that the delays read, as the trace shows them.
#include <algorithm>

#include "sim/audio/pxa27x_ac97.h"
#include "sim/board/board_map.h"
#include "tests/audio/hardware/sonicbay_fixture.h"

namespace sonicbay_test {
namespace {

using ce::mmio::Access;
using sim::audio::CodecFault;
namespace map = sim::board;

constexpr uint64_t kCar = map::kAc97Base + 0x20;
constexpr uint64_t kGsr = map::kAc97Base + 0x1C;
constexpr uint64_t kGcr = map::kAc97Base + 0x0C;
constexpr uint64_t kSlots = map::kAc97Base + 0x200;
constexpr uint64_t kOscr0 = map::kOsTimerBase + 0x10;
constexpr uint64_t kGpsr3 = map::kGpioBase + 0x118;
constexpr uint64_t kGpcr3 = map::kGpioBase + 0x124;
constexpr uint32_t kCodecResetLine = 1u << 17;  // GPIO 113
// One DelayMicro(1): three OS timer ticks; DelayMicro(100), DelayMilli(5), DelayMilli(1).
constexpr uint32_t kDelayTicks = 3;
constexpr uint32_t kColdResetTicks = 300;
constexpr uint32_t kRecoveryTicks = 5 * 3250;
constexpr uint32_t kWarmResetTicks = 3250;
// A delay ends at the first count it reads at or past its length: one spin beyond at most.
constexpr uint32_t kSpinSlack = 8;

bool IsRead(const Access& a, uint64_t address) {
    return a.kind == Access::Kind::kRead && a.address == address;
}
bool IsWrite(const Access& a, uint64_t address) {
    return a.kind == Access::Kind::kWrite && a.address == address;
}

class CodecAccessTest : public SonicBayTest {
  protected:
    // The traced accesses of the GPIO block, the OS timer and the AC'97 controller since the
    // traces were cleared, in the order they were made.
    void Collect() {
        trace_.clear();
        for (uint64_t region : {map::kGpioBase, map::kOsTimerBase, map::kAc97Base})
            for (const Access& a : board->Trace(region)) trace_.push_back(a);
        std::sort(trace_.begin(), trace_.end(),
                  [](const Access& a, const Access& b) { return a.sequence < b.sequence; });
    }
    // The indices of the accesses that match, from `from` on.
    template <class Match>
    std::vector<size_t> Where(Match match, size_t from = 0) const {
        std::vector<size_t> at;
        for (size_t i = from; i < trace_.size(); ++i)
            if (match(trace_[i])) at.push_back(i);
        return at;
    }
    // The OS timer count the first delay after access `i` started from, and the count the
    // last delay before access `i` ended with.
    uint32_t TickAfter(size_t i) const {
        for (size_t k = i + 1; k < trace_.size(); ++k)
            if (IsRead(trace_[k], kOscr0)) return trace_[k].value;
        ADD_FAILURE() << "no delay after access " << i;
        return 0;
    }
    uint32_t TickBefore(size_t i) const {
        for (size_t k = i; k-- > 0;)
            if (IsRead(trace_[k], kOscr0)) return trace_[k].value;
        ADD_FAILURE() << "no delay before access " << i;
        return 0;
    }
    // The ticks spent between two accesses, in the delays between them.
    uint32_t TicksBetween(size_t first, size_t second) const {
        return TickBefore(second) - TickAfter(first);
    }
    // Every access in `polls` comes one DelayMicro(1) after the one before it (the first one
    // after `start`).
    void ExpectOneDelayBeforeEach(size_t start, const std::vector<size_t>& polls) const {
        size_t previous = start;
        for (size_t poll : polls) {
            const uint32_t ticks = TicksBetween(previous, poll);
            ASSERT_GE(ticks, kDelayTicks) << "poll at " << poll;
            ASSERT_LT(ticks, kDelayTicks + kSpinSlack) << "poll at " << poll;
            previous = poll;
        }
    }
    // A codec write through control code 21 on a booted driver with `fault` set: it fails.
    // The traced accesses it made are collected.
    void FailedWrite(CodecFault fault) {
        ASSERT_TRUE(Boot());
        board->Ac97().SetFault(fault);
        board->ClearTraces();
        DWORD word = 0x00020000;
        EXPECT_FALSE(Ioctl(kCodecWrite, &word, 4, nullptr, 0));
        board->Ac97().ClearFault(fault);
        Collect();
    }
    std::vector<Access> trace_;
};

// A semaphore that is never free: 301 attempts, a delay after each, and nothing written.
TEST_F(CodecAccessTest, TheAccessSemaphoreIsTried301TimesADelayApart) {
    FailedWrite(CodecFault::kSemaphoreStuck);
    const std::vector<size_t> attempts = Where([](const Access& a) { return IsRead(a, kCar); });
    ASSERT_EQ(attempts.size(), 301u);
    const std::vector<size_t> rest(attempts.begin() + 1, attempts.end());
    ExpectOneDelayBeforeEach(attempts.front(), rest);
    EXPECT_GE(TicksBetween(attempts.back(), trace_.size()), kDelayTicks);  // the last delay
    EXPECT_TRUE(Where([](const Access& a) {
                    return a.kind == Access::Kind::kWrite && a.address >= map::kAc97Base &&
                           a.address < map::kAc97Base + 0xA00;
                }).empty());
}

// A write whose command-done never comes: 1001 polls of GSR a delay apart, then the access
// is given back.
TEST_F(CodecAccessTest, AWriteWaits1001DelaysForCommandDone) {
    FailedWrite(CodecFault::kNoCommandDone);
    const std::vector<size_t> slot_writes =
        Where([](const Access& a) { return IsWrite(a, kSlots + 0x02 * 2); });
    ASSERT_EQ(slot_writes.size(), 1u);
    const std::vector<size_t> polls =
        Where([](const Access& a) { return IsRead(a, kGsr); }, slot_writes[0]);
    EXPECT_EQ(polls.size(), 1001u);
    ExpectOneDelayBeforeEach(slot_writes[0], polls);
    const std::vector<size_t> given_back =
        Where([](const Access& a) { return IsWrite(a, kCar) && a.value == 0; }, polls.back());
    EXPECT_EQ(given_back.size(), 1u);
}

// A read whose status-done never comes (the AC'97 clock is off): 100001 polls of GSR, a
// delay before each, then the access is given back.
TEST_F(CodecAccessTest, AReadWaits100001DelaysForStatusDone) {
    ASSERT_TRUE(Boot());
    auto& clocks = board->ClockManager();
    clocks.Write32(0x04, clocks.Read32(0x04) & ~(1u << 2));
    board->ClearTraces();
    const uint64_t polls_before = board->Ac97().ReadsOf(0x1C);
    const uint32_t ticks_before = board->OsTimer().Count();
    BYTE reg = 0x26;
    WORD value = 0;
    EXPECT_FALSE(Ioctl(kCodecRead, &reg, 1, &value, sizeof value));
    const uint32_t ticks = board->OsTimer().Count() - ticks_before;
    EXPECT_EQ(board->Ac97().ReadsOf(0x1C) - polls_before, 100001u);
    EXPECT_GE(ticks, 100001u * kDelayTicks);
    EXPECT_LT(ticks, 100001u * (kDelayTicks + kSpinSlack));
    Collect();
    ASSERT_FALSE(trace_.empty());
    EXPECT_TRUE(IsWrite(trace_.back(), kCar));  // given back at the end
    EXPECT_EQ(trace_.back().value, 0u);
    clocks.Write32(0x04, clocks.Read32(0x04) | (1u << 2));
}

// The cold reset holds the codec's reset line low for DelayMicro(100), the link recovers for
// 5 ms before the warm reset, and 1 ms after it the first of at most 501 polls for codec
// ready comes; a codec that never gets ready is polled exactly that often and never written.
TEST_F(CodecAccessTest, TheResetHoldsItsLineAndWaitsAndPolls501TimesForReady) {
    for (const bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "a codec that gets ready" : "a codec that never gets ready");
        ArmBeforeBoot([&] {
            board->ClearTraces();
            if (!ready) board->Ac97().SetFault(CodecFault::kNeverReady);
        });
        EXPECT_EQ(Boot(), ready);
        Collect();
        const std::vector<size_t> line_low = Where([](const Access& a) {
            return IsWrite(a, kGpcr3) && a.value == kCodecResetLine;
        });
        ASSERT_FALSE(line_low.empty());
        const size_t low = line_low.front();
        const size_t released =
            Where([](const Access& a) { return IsWrite(a, kGcr) && (a.value & 2u); }, low).at(0);
        const size_t line_high = Where([](const Access& a) {
                                     return IsWrite(a, kGpsr3) && a.value == kCodecResetLine;
                                 },
                                 released)
                                     .at(0);
        const size_t warm =
            Where([](const Access& a) { return IsWrite(a, kGcr) && (a.value & 4u); }, line_high)
                .at(0);
        EXPECT_GE(TicksBetween(low, released), kColdResetTicks);
        EXPECT_LT(TicksBetween(low, released), kColdResetTicks + kSpinSlack);
        EXPECT_GE(TicksBetween(line_high, warm), kRecoveryTicks);
        EXPECT_LT(TicksBetween(line_high, warm), kRecoveryTicks + kSpinSlack);
        const std::vector<size_t> polls =
            Where([](const Access& a) { return IsRead(a, kGsr); }, warm);
        ASSERT_FALSE(polls.empty());
        const uint32_t to_first_poll = TicksBetween(warm, polls.front());
        EXPECT_GE(to_first_poll, kWarmResetTicks + kDelayTicks);
        EXPECT_LT(to_first_poll, kWarmResetTicks + kDelayTicks + 2 * kSpinSlack);
        if (!ready) {
            EXPECT_EQ(polls.size(), 501u);
            const std::vector<size_t> rest(polls.begin() + 1, polls.end());
            ExpectOneDelayBeforeEach(polls.front(), rest);
            EXPECT_TRUE(CodecWrites().empty());
            board->Ac97().ClearFault(CodecFault::kNeverReady);
        }
    }
}

}  // namespace
}  // namespace sonicbay_test
