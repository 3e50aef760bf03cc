// Turns under virtual time: one platform thread runs at a time, a schedule's seed names one
// interleaving, a recorded run replays exactly, and the services' locks wait as platform
// waits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "spawn.h"

namespace {

using namespace std::chrono_literals;
using ce::clock::Schedule;

// Threads that take turns through every kind of scheduling point, each noting its name in
// one shared log at every step: the log is the interleaving.
std::vector<std::string> Interleaving(const Schedule& schedule) {
    // Declared before everything else and so destroyed last: the threads are joined and the
    // handles closed while virtual time is still in force.
    ce::clock::VirtualTimeScope scope(schedule);
    // A plain vector with no lock of its own. The pushes outside the section rely on turns, which
    // is why the tests that call this skip when threads run free.
    std::vector<std::string> log;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    LONG volatile shared = 0;
    std::vector<std::function<DWORD()>> bodies;
    for (int w = 0; w < 3; ++w) {
        // The loop variable is captured by value, since it is gone by the time a thread runs. The
        // rest is captured by reference and stays valid because the threads are joined before the
        // function returns.
        bodies.push_back([&, w]() -> DWORD {
            const std::string name(1, static_cast<char>('a' + w));
            for (int i = 0; i < 12; ++i) {
                log.push_back(name);
                InterlockedIncrement(&shared);
                EnterCriticalSection(&section);
                // Logged while the section is held, so the log also shows the order in which the
                // threads got it.
                log.push_back(name);
                LeaveCriticalSection(&section);
                // Each i has exactly one setter: thread a at 0, 3, 6, 9, b at 1, 4, 7, 10 and c at
                // 2, 5, 8, 11.
                if (i % 3 == w) SetEvent(event);
                // All three wait at i = 0, 4 and 8, but a set releases only one of them. The 1 ms
                // limit keeps the others from hanging, and either result is fine.
                if (i % 4 == 0) WaitForSingleObject(event, 1);
                Sleep(0);
            }
            return 0;
        });
    }
    std::vector<HANDLE> threads;
    // Spawn passes on the address of the body, so the vector must be complete by now: a later
    // push_back could move the bodies under running threads.
    for (auto& body : bodies) threads.push_back(Spawn(&body));
    for (HANDLE t : threads) Join(t);
    DeleteCriticalSection(&section);
    CloseHandle(event);
    return log;
}

TEST(ScheduleTest, OneThreadRunsAtATimeBetweenItsSchedulingPoints) {
    if (!ce::clock::DefaultSchedule().Turns()) GTEST_SKIP() << "threads run free here";
    for (const Schedule& schedule :
         {Schedule{}, Schedule::Of(Schedule::Kind::kRandom, 3), Schedule::Of(Schedule::Kind::kPct, 3)}) {
        SCOPED_TRACE(schedule.Text());
        ce::clock::VirtualTimeScope scope(schedule);
        // -1 matches no thread's number.
        std::atomic<int> running{-1};
        std::atomic<int> overlaps{0};
        std::vector<std::function<DWORD()>> bodies;
        for (int w = 0; w < 4; ++w) {
            bodies.push_back([&, w]() -> DWORD {
                for (int i = 0; i < 200; ++i) {
                    running = w;
                    // No scheduling point here: nobody else may run meanwhile.
                    std::atomic<int> work{0};
                    while (work.fetch_add(1, std::memory_order_relaxed) < 200) {
                    }
                    // A thread that ran during the loop would have left its own number here.
                    if (running != w) ++overlaps;
                    Sleep(0);
                }
                return 0;
            });
        }
        std::vector<HANDLE> threads;
        for (auto& body : bodies) threads.push_back(Spawn(&body));
        for (HANDLE t : threads) Join(t);
        EXPECT_EQ(overlaps, 0);
    }
}

TEST(ScheduleTest, ASeedNamesOneInterleavingAndSeedsDiffer) {
    if (!ce::clock::DefaultSchedule().Turns()) GTEST_SKIP() << "threads run free here";
    for (Schedule::Kind kind : {Schedule::Kind::kRandom, Schedule::Kind::kPct}) {
        const std::vector<std::string> first = Interleaving(Schedule::Of(kind, 11));
        EXPECT_EQ(Interleaving(Schedule::Of(kind, 11)), first) << Schedule::Of(kind, 11).Text();
        bool another = false;
        // Two seeds may happen to give the same order, so up to eight are tried (12 to 19) and one
        // that differs is enough.
        for (uint64_t seed = 12; seed < 20 && !another; ++seed)
            another = Interleaving(Schedule::Of(kind, seed)) != first;
        EXPECT_TRUE(another) << "every seed gave the same interleaving";
    }
    EXPECT_EQ(Interleaving(Schedule{}), Interleaving(Schedule{}));
}

TEST(ScheduleTest, TheRecordedDecisionsReplayTheRunExactly) {
    if (!ce::clock::DefaultSchedule().Turns()) GTEST_SKIP() << "threads run free here";
    const std::vector<std::string> recorded = Interleaving(Schedule::Of(Schedule::Kind::kRandom, 5));
    // With no decisions recorded, the replay below would prove nothing.
    ASSERT_GT(ce::clock::Stats().decisions, 0u);
    char folder[] = "/tmp/schedule_test.XXXXXX";
    // mkdtemp replaces the X's in place, so the name has to be a writable array.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/run.schedule";
    std::string error;
    // The call names no run, so the decisions are saved before the replay starts another one.
    ASSERT_TRUE(ce::clock::WriteDecisions(file, &error)) << error;
    const std::optional<Schedule> replay = Schedule::Parse("replay:" + file, &error);
    ASSERT_TRUE(replay) << error;
    EXPECT_EQ(Interleaving(*replay), recorded);
    EXPECT_FALSE(ce::clock::Stats().replay_diverged);
    std::filesystem::remove_all(folder);
}

TEST(ScheduleTest, SchedulesParseAndSayWhatIsWrong) {
    struct Case {
        const char* text;
        const char* back;   // Text() of what was parsed, or null when it is refused
        const char* error;  // part of the message when refused
    };
    // Each row sets either back or error and leaves the other null. A depth given to pct is kept
    // in the text, and one left out stays out.
    const Case cases[] = {
        {"fifo", "fifo", nullptr},
        {"free", "free", nullptr},
        {"random:7", "random:7", nullptr},
        {"pct:7", "pct:7", nullptr},
        {"pct:7:5", "pct:7:5", nullptr},
        {"pct", nullptr, "pct needs a seed"},
        {"random:x", nullptr, "random needs a seed"},
        {"random:1:2", nullptr, "random takes only a seed"},
        {"pct:1:0", nullptr, "depth is a whole number from 1 to 64"},
        {"fifo:1", nullptr, "fifo takes no seed"},
        {"replay:", nullptr, "replay needs the file"},
        {"replay:/nonexistent/run.schedule", nullptr, "/nonexistent/run.schedule"},
        {"round-robin", nullptr, "unknown schedule \"round-robin\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<Schedule> s = Schedule::Parse(c.text, &error);
        if (c.back) {
            ASSERT_TRUE(s) << error;
            EXPECT_EQ(s->Text(), c.back);
        } else {
            EXPECT_FALSE(s);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// A service's lock held across a platform wait: the thread that waits for the lock is a
// blocked platform thread, so time moves on and the holder gets to let go.
TEST(ScheduleTest, AServicesLockHeldAcrossASleepLetsTimeMoveForItsWaiter) {
    ce::clock::VirtualTimeScope scope;
    ce::kernel::HostMutex lock;
    // Written by the waiter and read only after its Join. Zero would show that the lock was never
    // taken.
    ce::clock::Nanos got{};
    std::function<DWORD()> holder = [&]() -> DWORD {
        std::lock_guard guard(lock);
        Sleep(250);
        return 0;
    };
    std::function<DWORD()> waiter = [&]() -> DWORD {
        std::lock_guard guard(lock);
        got = ce::clock::Now();
        return 0;
    };
    HANDLE first = Spawn(&holder);
    // Lets the holder take the lock and fall asleep first; otherwise the waiter could get it at
    // once and note a time near zero.
    scope.RunFor(1ms);
    HANDLE second = Spawn(&waiter);
    Join(first);
    Join(second);
    // The holder sleeps from 0 to 250 ms. The waiter arrives at 1 ms, waits 249 ms and reads
    // exactly 250, as virtual time adds no delay of its own.
    EXPECT_EQ(got, ce::clock::Nanos(250ms));
}

}  // namespace
