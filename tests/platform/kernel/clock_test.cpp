// The platform clock under virtual time: deadlines, ordering, deadlock reports, the tick
// count and local time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "death_test_style.h"
#include "spawn.h"

namespace {

using namespace std::chrono_literals;
using ce::clock::Nanos;

// Runs waits, sleeps, spins and time queries under a VirtualTimeScope, where simulated time starts
// at zero and can be compared exactly. Tests spawn threads, let them block, then move time with
// RunFor, RunUntil, a Consume loop or a blocking wait of their own. Thread bodies are locals
// handed over by address, so a thread has to be joined before its body goes out of scope. The tick
// count's start value is set outside a scope and has to be put back. The last tests cover thread
// handles and the report printed when no thread can ever run again.
TEST(VirtualClockTest, WaitTimesOutExactlyAtItsDeadline) {
    ce::clock::VirtualTimeScope scope;
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const DWORD start = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(e, 750), WAIT_TIMEOUT);
    EXPECT_EQ(ce::clock::Now(), Nanos(750ms));
    EXPECT_EQ(GetTickCount() - start, 750u);
    Sleep(250);
    EXPECT_EQ(ce::clock::Now(), Nanos(1s));
    CloseHandle(e);
}

// The waiter records its own wake-up time, so the check does not depend on when the test thread
// next runs.
TEST(VirtualClockTest, SignalBeforeDeadlineWinsAndTimeStandsStill) {
    ce::clock::VirtualTimeScope scope;
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD result = 0;
    Nanos woke{};
    auto waiter = [&]() -> DWORD {
        result = WaitForSingleObject(e, 5000);
        woke = ce::clock::Now();
        return 0;
    };
    HANDLE t = Spawn(&waiter);
    // Besides moving time, this lets the new thread reach its wait, so the event is set 1200 ms
    // into a 5000 ms time-out.
    scope.RunFor(1200ms);
    SetEvent(e);
    WaitForSingleObject(t, INFINITE);
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(woke, Nanos(1200ms));
    CloseHandle(t);
    CloseHandle(e);
}

// One thread sleeps sixty simulated seconds in one-second steps while two others wait on
// events with time-outs and signal each other. The log of wake-ups is the same every run.
std::vector<std::string> RunSixtySeconds() {
    ce::clock::VirtualTimeScope scope;
    // Three threads append to the log, so each entry is built and added under this lock.
    std::mutex log_lock;
    std::vector<std::string> log;
    auto note = [&](const std::string& who) {
        std::lock_guard<std::mutex> g(log_lock);
        log.push_back(std::to_string(GetTickCount()) + " " + who);
    };
    // Both events are auto-reset: one SetEvent releases one wait, and a signal that finds no
    // waiter stays for the next one.
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto sleeper = [&]() -> DWORD {
        for (int i = 0; i < 60; ++i) {
            Sleep(1000);
            note("sleeper");
            // True for i = 0, 7, ..., 56, so ping is set nine times, first at 1 s and last at 57
            // s.
            if (i % 7 == 0) SetEvent(ping);
        }
        return 0;
    };
    auto pinger = [&]() -> DWORD {
        // Forty waits of at most 1500 ms end within 60 s, however many of them are signalled.
        for (int i = 0; i < 40; ++i) {
            DWORD r = WaitForSingleObject(ping, 1500);
            note(r == WAIT_OBJECT_0 ? "pinger signalled" : "pinger timeout");
            if (r == WAIT_OBJECT_0) SetEvent(pong);
        }
        return 0;
    };
    auto ponger = [&]() -> DWORD {
        for (int i = 0; i < 30; ++i) {
            DWORD r = WaitForSingleObject(pong, 2000);
            note(r == WAIT_OBJECT_0 ? "ponger signalled" : "ponger timeout");
        }
        return 0;
    };
    // The bodies refer to the log and the events by reference, so all three threads are joined
    // before this function returns.
    HANDLE threads[] = {Spawn(&sleeper), Spawn(&pinger), Spawn(&ponger)};
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    // The sleeper alone needs 60 steps of 1000 ms.
    EXPECT_GE(ce::clock::Now(), Nanos(60s));
    CloseHandle(ping);
    CloseHandle(pong);
    return log;
}

TEST(VirtualClockTest, SixtySecondsRunAtOnceInTheSameOrderEveryTime) {
    // Host time, not the platform clock, because the last check is about how long the runs really
    // take.
    const auto wall_start = std::chrono::steady_clock::now();
    const auto first = RunSixtySeconds();
    // Each loop pass logs one entry: 60 from the sleeper, 40 from the pinger and 30 from the
    // ponger.
    EXPECT_GE(first.size(), 130u);
    for (int run = 0; run < 3; ++run) EXPECT_EQ(RunSixtySeconds(), first);
    // Four simulated minutes; a generous bound that only a clock that really slept breaks.
    EXPECT_LT(std::chrono::steady_clock::now() - wall_start, 20s);
}

TEST(VirtualClockTest, RunUntilChecksWheneverTimeMoves) {
    ce::clock::VirtualTimeScope scope;
    // Both are atomic because the ticker and the test thread use them without a lock.
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    auto ticker = [&]() -> DWORD {
        while (!stop) {
            Sleep(100);
            ++ticks;
        }
        return 0;
    };
    HANDLE t = Spawn(&ticker);
    // The fifth 100 ms sleep ends at 500 ms, and the run stops there instead of using up its 10 s
    // limit.
    EXPECT_TRUE(scope.RunUntil([&] { return ticks >= 5; }, 10s));
    EXPECT_EQ(ce::clock::Now(), Nanos(500ms));
    // A condition that never holds uses the whole limit: 500 ms + 1 s = 1500 ms.
    EXPECT_FALSE(scope.RunUntil([] { return false; }, 1s));
    EXPECT_EQ(ce::clock::Now(), Nanos(1500ms));
    // The ticker looks at the flag only between sleeps, so the wait below has to let its current
    // sleep run out.
    stop = true;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

TEST(VirtualClockTest, TimerSpinChargesTheClock) {
    ce::clock::VirtualTimeScope scope;
    // Nothing else runs here, so 2000 charges of 1 us land exactly on 2 ms.
    const Nanos start = ce::clock::Now();
    while (ce::clock::Now() - start < 2ms) ce::clock::Consume(1us);
    EXPECT_EQ(ce::clock::Now() - start, Nanos(2ms));
}

// A deadline that falls inside another thread's spin is met at its own time: the sleeper
// wakes at 1 ms, the thread it signals runs at 1 ms too, and the spin goes on from there.
TEST(VirtualClockTest, ASpinStopsAtADeadlineInsideItUntilTheWokenThreadsHaveBlocked) {
    ce::clock::VirtualTimeScope scope;
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Nanos slept{}, signalled{};
    auto sleeper = [&]() -> DWORD {
        Sleep(1);
        slept = ce::clock::Now();
        SetEvent(e);
        return 0;
    };
    auto waiter = [&]() -> DWORD {
        WaitForSingleObject(e, INFINITE);
        signalled = ce::clock::Now();
        return 0;
    };
    HANDLE threads[] = {Spawn(&sleeper), Spawn(&waiter)};
    scope.RunFor(Nanos(0));  // both are blocked now
    const Nanos start = ce::clock::Now();
    while (ce::clock::Now() - start < 3ms) ce::clock::Consume(7us);
    for (HANDLE t : threads) Join(t);
    EXPECT_EQ(slept, Nanos(1ms));
    EXPECT_EQ(signalled, Nanos(1ms));
    // The 143rd step would go from 994 us to 1001 us but is cut short at the 1 ms deadline. From
    // there 285 steps reach 2995 us, still under 3 ms, and the 286th ends the loop at 3002 us.
    EXPECT_EQ(ce::clock::Now(), Nanos(1ms) + 286 * Nanos(7us));  // 1 ms, then whole steps
    CloseHandle(e);
}

// Free running: a thread that was woken acts at the time it was woken, however long the
// host takes to run it: a spin elsewhere reads the same time until that thread has blocked
// again. Here the woken thread holds back on the host until the spinner has made a
// thousand more reads of the timer, as a loaded machine may hold it back, and only then
// reads the clock. (Under turns the woken thread cannot run while the spinner has the turn;
// it holds back on the host only under free running.)
TEST(VirtualClockTest, ASpinWaitsForAWokenThreadHoweverItWasWoken) {
    struct Context {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        CRITICAL_SECTION section;
        ce::kernel::WaitQueue queue;
        std::atomic<bool> waiting{false}, go{false};
        Nanos saw{-1};
        std::vector<HANDLE> threads;
        std::function<DWORD()> woken, other;

        Context() { InitializeCriticalSection(&section); }
        ~Context() {
            DeleteCriticalSection(&section);
            CloseHandle(event);
        }
        // What the woken thread does once it runs.
        void Arrive() {
            waiting = true;
            while (!go) std::this_thread::yield();
            saw = ce::clock::Now();
        }
        void Start(std::function<DWORD()>* body) { threads.push_back(Spawn(body)); }
    };
    struct Case {
        const char* what;
        void (*prepare)(Context&);  // before the clock is read
        void (*wake)(Context&);     // just before the spin
        Nanos expected;             // when the woken thread reads the clock
    };
    const Case cases[] = {
        {"an event the spinner sets",
         [](Context& c) {
             c.woken = [&c]() -> DWORD {
                 WaitForSingleObject(c.event, INFINITE);
                 c.Arrive();
                 return 0;
             };
             c.Start(&c.woken);
         },
         [](Context& c) { SetEvent(c.event); }, Nanos(0)},
        {"a service wait the spinner ends",
         [](Context& c) {
             c.woken = [&c]() -> DWORD {
                 {
                     auto lock = ce::kernel::LockKernel();
                     ce::kernel::BlockOn(lock, c.queue, ce::kernel::kNever, "test service");
                 }
                 c.Arrive();
                 return 0;
             };
             c.Start(&c.woken);
         },
         [](Context& c) {
             auto lock = ce::kernel::LockKernel();
             ce::kernel::NotifyAll(c.queue);
         },
         Nanos(0)},
        {"a critical section the spinner leaves",
         [](Context& c) {
             EnterCriticalSection(&c.section);
             c.woken = [&c]() -> DWORD {
                 EnterCriticalSection(&c.section);
                 c.Arrive();
                 LeaveCriticalSection(&c.section);
                 return 0;
             };
             c.Start(&c.woken);
         },
         [](Context& c) { LeaveCriticalSection(&c.section); }, Nanos(0)},
        {"its creation by the spinner", [](Context&) {},
         [](Context& c) {
             c.woken = [&c]() -> DWORD {
                 c.Arrive();
                 return 0;
             };
             c.Start(&c.woken);
         },
         Nanos(0)},
        {"a thread that a deadline woke and that spun itself",
         [](Context& c) {
             c.other = [&c]() -> DWORD {
                 Sleep(1);
                 const Nanos start = ce::clock::Now();
                 while (ce::clock::Now() - start < 10us) ce::clock::Consume(1us);
                 SetEvent(c.event);
                 return 0;
             };
             c.woken = [&c]() -> DWORD {
                 WaitForSingleObject(c.event, INFINITE);
                 c.Arrive();
                 return 0;
             };
             c.Start(&c.other);
             c.Start(&c.woken);
         },
         [](Context&) {}, Nanos(1ms) + Nanos(10us)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        ce::clock::VirtualTimeScope scope(ce::clock::Schedule::Free());
        Context c;
        test.prepare(c);
        scope.RunFor(Nanos(0));  // every thread has blocked
        test.wake(c);
        const Nanos start = ce::clock::Now();
        int reads_while_it_waits = 0;
        while (ce::clock::Now() - start < 3ms) {
            ce::clock::Consume(1us);
            if (c.waiting && ++reads_while_it_waits == 1000) c.go = true;
        }
        c.go = true;
        for (HANDLE t : c.threads) Join(t);
        EXPECT_EQ(c.saw, test.expected);
        EXPECT_EQ(ce::clock::Now(), Nanos(3ms));
    }
}

TEST(TickCountTest, WrapsAtThirtyTwoBits) {
    ce::clock::SetTickCountStart(0xFFFFFF00u);
    {
        ce::clock::VirtualTimeScope scope;
        EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
        // 0x100 ms brings the count from 0xFFFFFF00 round to 0, and the other 5 ms bring it to 5.
        Sleep(0x100 + 5);
        EXPECT_EQ(GetTickCount(), 5u);
        const DWORD before = 0xFFFFFF00u;
        EXPECT_EQ(GetTickCount() - before, 0x105u);  // differences survive the wrap
    }
    // The start value outlives the scope, so it is put back for later tests.
    ce::clock::SetTickCountStart(0);
}

TEST(LocalTimeTest, FollowsThePlatformClockFromTheValueSet) {
    ce::clock::VirtualTimeScope scope;
    // The third field is the day of the week; 0 does not match this date, and the call must accept
    // it all the same.
    SYSTEMTIME set{2026, 12, 0, 31, 23, 59, 59, 500};
    ASSERT_TRUE(SetLocalTime(&set));
    // 23:59:59.500 plus 600 ms carries through every field to 00:00:00.100 on 1 January 2027.
    Sleep(600);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2027);
    EXPECT_EQ(now.wMonth, 1);
    EXPECT_EQ(now.wDay, 1);
    EXPECT_EQ(now.wHour, 0);
    EXPECT_EQ(now.wSecond, 0);
    EXPECT_EQ(now.wMilliseconds, 100);
    // 30 February: each field is in its own range, but the date does not exist.
    SYSTEMTIME bad{2026, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(SetLocalTime(&bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadTest, ExitCodePriorityAndHandleWait) {
    ce::clock::VirtualTimeScope scope;
    auto body = []() -> DWORD {
        Sleep(10);
        return 42;
    };
    DWORD id = 0;
    // CreateThread takes a plain function, so a lambda without captures turns the parameter back
    // into the body and calls it.
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<decltype(body)*>(p))(); }, &body,
        0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    // The body's 10 ms sleep ends only when virtual time moves, and this thread has not waited
    // yet, so it must still be active.
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(CeGetThreadPriority(t), CE_DEFAULT_THREAD_PRIORITY);
    EXPECT_TRUE(CeSetThreadPriority(t, 249));
    EXPECT_EQ(CeGetThreadPriority(t), 249);
    // Priorities run from 0 to 255, so 256 is the first value refused.
    EXPECT_FALSE(CeSetThreadPriority(t, 256));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    CloseHandle(t);
    EXPECT_TRUE(CeSetThreadPriority(GetCurrentThread(), 100));
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 100);
}

// When every thread waits forever the clock reports a deadlock naming each thread and
// what it waits on, instead of hanging.
TEST(DeadlockDeathTest, ReportNamesTheBlockedThreads) {
    UseFreshProcessDeathTests();
    // The statement runs in a child process. In the pattern, (.|\n)* skips over line breaks, so
    // the report may hold other text between the two threads' entries.
    EXPECT_DEATH(
        {
            ce::clock::VirtualTimeScope scope;
            ce::clock::SetThreadName("test thread");
            HANDLE never = CreateEventW(nullptr, TRUE, FALSE, u"NeverSet");
            auto stuck = []() -> DWORD {
                ce::clock::SetThreadName("stuck worker");
                // Opened by name, this is a second handle to the same event, so the report can
                // show the name given at creation.
                HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"NeverSet");
                WaitForSingleObject(e, INFINITE);
                return 0;
            };
            HANDLE t = Spawn(&stuck);
            WaitForSingleObject(t, INFINITE);
            CloseHandle(never);
        },
        "deadlock at 0 ms of virtual time(.|\n)*\"test thread\": WaitForSingleObject on thread"
        "(.|\n)*\"stuck worker\": WaitForSingleObject on manual-reset event \"NeverSet\"");
}

// A thread that waits for a taken critical section is blocked like any other waiter.
TEST(DeadlockDeathTest, ReportNamesAWaitForACriticalSection) {
    UseFreshProcessDeathTests();
    EXPECT_DEATH(
        {
            ce::clock::VirtualTimeScope scope;
            ce::clock::SetThreadName("test thread");
            static CRITICAL_SECTION cs;
            InitializeCriticalSection(&cs);
            HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            auto owner = [&]() -> DWORD {
                ce::clock::SetThreadName("owner");
                // The owner keeps the section and waits for an event nobody sets. The 1 ms run
                // below lets it get this far before the test thread tries to enter, which is why
                // the report says 1 ms.
                EnterCriticalSection(&cs);
                WaitForSingleObject(never, INFINITE);
                return 0;
            };
            HANDLE t = Spawn(&owner);
            scope.RunFor(std::chrono::milliseconds(1));
            EnterCriticalSection(&cs);
            CloseHandle(t);
        },
        "deadlock at 1 ms of virtual time(.|\n)*\"test thread\": EnterCriticalSection on "
        "critical section(.|\n)*\"owner\": WaitForSingleObject on manual-reset event");
}

}  // namespace
