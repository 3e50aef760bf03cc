// Events, mutexes and critical sections: the behaviour the drivers rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "spawn.h"

namespace {

using namespace std::chrono_literals;

TEST(EventTest, AutoResetReleasesOneWaitAndClears) {
    HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // taken by the first wait
    SetEvent(e);
    SetEvent(e);  // a set event stays set once, not twice
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(EventModify(e, EVENT_SET));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(EventModify(e, EVENT_RESET));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(EventTest, BadHandleOrFunctionFails) {
    EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(0x12345)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(EventModify(e, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x12345), 0), WAIT_FAILED);
    CloseHandle(e);
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Three threads wait on one event; a pulse releases those waiting at that moment: one of
// them for an auto-reset event, all of them for a manual-reset one. The event is left not
// signalled either way.
struct PulseCase {
    BOOL manual;
    int released;
};
class PulseTest : public ::testing::TestWithParam<PulseCase> {};

TEST_P(PulseTest, ReleasesTheWaitersOfThatMoment) {
    ce::clock::VirtualTimeScope scope;
    HANDLE e = CreateEventW(nullptr, GetParam().manual, FALSE, nullptr);
    std::atomic<int> released{0};
    auto waiter = [&]() -> DWORD {
        if (WaitForSingleObject(e, 1000) == WAIT_OBJECT_0) ++released;
        return 0;
    };
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; ++i) threads.push_back(Spawn(&waiter));
    scope.RunFor(10ms);  // all three are waiting now
    EXPECT_TRUE(PulseEvent(e));
    scope.RunFor(10ms);
    EXPECT_EQ(released.load(), GetParam().released);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    for (HANDLE t : threads) Join(t);
    EXPECT_EQ(released.load(), GetParam().released);  // the rest timed out
    CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PulseTest,
                         ::testing::Values(PulseCase{FALSE, 1}, PulseCase{TRUE, 3}));

TEST(EventTest, PulseWithoutWaitersIsLost) {
    for (BOOL manual : {FALSE, TRUE}) {
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        PulseEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        CloseHandle(e);
    }
}

TEST(NamedObjectTest, SameNameGivesSameEvent) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"SYSTEM/BatteryAPIsReady");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventW(nullptr, FALSE, TRUE, u"system/batteryapisready");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SYSTEM/BatteryAPIsReady");
    ASSERT_NE(c, nullptr);
    EXPECT_NE(a, b);
    SetEvent(c);  // the existing event keeps its manual reset; the second create changed nothing
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
    // Gone with its last handle.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SYSTEM/BatteryAPIsReady"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedObjectTest, MutexSharedByNameAndOwnedReentrantly) {
    ce::clock::VirtualTimeScope scope;
    HANDLE m = CreateMutexW(nullptr, TRUE, u"ACLINK_CONTROL");
    HANDLE same = CreateMutexW(nullptr, FALSE, u"ACLINK_CONTROL");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);  // owner takes it again
    DWORD other_result = 0;
    auto other = [&]() -> DWORD {
        other_result = WaitForSingleObject(same, 3000);
        if (other_result == WAIT_OBJECT_0) ReleaseMutex(same);
        return 0;
    };
    HANDLE t = Spawn(&other);
    scope.RunFor(100ms);
    EXPECT_TRUE(ReleaseMutex(m));
    scope.RunFor(100ms);
    EXPECT_EQ(other_result, 0u);  // still held once
    EXPECT_TRUE(ReleaseMutex(m));
    Join(t);
    EXPECT_EQ(other_result, WAIT_OBJECT_0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(m);
    CloseHandle(same);
}

TEST(NamedObjectTest, EventAndMutexNamesDoNotMix) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Shared");
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Shared"), nullptr);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Shared"), nullptr);
    CloseHandle(m);
}

TEST(CriticalSectionTest, OwnerEntersAgainOthersWait) {
    ce::clock::VirtualTimeScope scope;
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // re-entrant: does not block
    std::atomic<bool> entered{false};
    auto other = [&]() -> DWORD {
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
        return 0;
    };
    HANDLE t = Spawn(&other);
    scope.RunFor(50ms);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // still ours: a third entry
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    scope.RunFor(50ms);
    EXPECT_FALSE(entered.load());  // entered three times, left twice
    LeaveCriticalSection(&cs);
    Join(t);
    EXPECT_TRUE(entered.load());
    DeleteCriticalSection(&cs);
}

// A thread that finds the section taken waits in the platform wait: the virtual clock moves
// on to the owner's deadline while it waits, and it enters once the owner leaves.
TEST(CriticalSectionTest, AContendedEntryIsAWaitTheClockSees) {
    ce::clock::VirtualTimeScope scope;
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    DWORD entered_at = 0;
    auto owner = [&]() -> DWORD {
        EnterCriticalSection(&cs);
        Sleep(10000);
        LeaveCriticalSection(&cs);
        return 0;
    };
    auto other = [&]() -> DWORD {
        EnterCriticalSection(&cs);
        entered_at = GetTickCount();
        LeaveCriticalSection(&cs);
        return 0;
    };
    HANDLE a = Spawn(&owner);
    scope.RunFor(1ms);
    HANDLE b = Spawn(&other);
    Join(b);
    Join(a);
    EXPECT_EQ(entered_at, 10000u);
    DeleteCriticalSection(&cs);
}

// Under virtual time the waiters get the section in the order they came, on every run: the
// owner that leaves and enters again at once queues behind them.
TEST(CriticalSectionTest, UnderVirtualTimeWaitersEnterInTheOrderTheyCame) {
    ce::clock::VirtualTimeScope scope;
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    std::vector<int> order;
    EnterCriticalSection(&cs);
    struct Waiter {
        CRITICAL_SECTION* cs;
        std::vector<int>* order;
        int number;
        DWORD operator()() const {
            EnterCriticalSection(cs);
            order->push_back(number);
            LeaveCriticalSection(cs);
            return 0;
        }
    };
    std::vector<Waiter> waiters;
    for (int n = 1; n <= 3; ++n) waiters.push_back({&cs, &order, n});
    std::vector<HANDLE> threads;
    for (Waiter& w : waiters) {
        threads.push_back(Spawn(&w));
        scope.RunFor(1ms);  // each one is waiting before the next comes
    }
    LeaveCriticalSection(&cs);
    EnterCriticalSection(&cs);
    order.push_back(0);
    LeaveCriticalSection(&cs);
    for (HANDLE t : threads) Join(t);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
    DeleteCriticalSection(&cs);
}

// Many threads entering and leaving at once, each twice over: every increment counts, and
// no thread is left waiting for a wake-up that never comes.
TEST(CriticalSectionTest, ExcludesAndWakesUnderHeavyContention) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    long counter = 0;
    auto worker = [&]() -> DWORD {
        for (int i = 0; i < kRounds; ++i) {
            EnterCriticalSection(&cs);
            EnterCriticalSection(&cs);
            const long seen = counter;
            if (i % 64 == 0) Sleep(0);  // let another thread find the section taken
            counter = seen + 1;
            LeaveCriticalSection(&cs);
            LeaveCriticalSection(&cs);
        }
        return 0;
    };
    std::vector<HANDLE> threads;
    for (int t = 0; t < kThreads; ++t) threads.push_back(Spawn(&worker));
    for (HANDLE t : threads) Join(t);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // free again
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);  // one leave too many changes nothing
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(WaitTest, MultipleObjectsReportsTheSignalledOne) {
    ce::clock::VirtualTimeScope scope;
    HANDLE events[3];
    for (HANDLE& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD result = 0;
    auto waiter = [&]() -> DWORD {
        result = WaitForMultipleObjects(3, events, FALSE, 5000);
        return 0;
    };
    HANDLE t = Spawn(&waiter);
    scope.RunFor(20ms);
    SetEvent(events[2]);
    Join(t);
    EXPECT_EQ(result, WAIT_OBJECT_0 + 2);
    // The other two queues no longer hold the waiter: a set stays pending.
    SetEvent(events[0]);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
    for (HANDLE e : events) CloseHandle(e);
}

}  // namespace
