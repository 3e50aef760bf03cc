// The platform clock: one source of time behind Sleep, GetTickCount, wait timeouts,
// local time and the board's timer registers.
//
// In real time it follows the host's steady clock. In virtual time (for tests and the
// simulator's --virtual) it stands still while any platform thread can run, and jumps to
// the earliest pending deadline when every platform thread is blocked in a platform wait.
// When every thread is blocked and no deadline is pending, the clock reports a deadlock
// naming each thread and what it waits on.
//
// Under virtual time one platform thread runs at a time. A thread gives up its turn only
// at a scheduling point (a wait, a wake, a lock taken or left, an interlocked call, a
// thread started or ended, Sleep, a timer read in a spin, a driver call, a window
// message), and a schedule picks who runs next: `fifo` (the thread that became runnable
// first), `random:SEED`, `pct:SEED[:DEPTH]` (probabilistic concurrency testing), or
// `replay:FILE`, the decisions an earlier run recorded. So a schedule names one run
// exactly. `free` lets every runnable thread run at once on the host, for
// ThreadSanitizer, which sees each hand-over of a turn as an ordering and would miss races.
//
//   ce::clock::VirtualTimeScope scope;          // this thread takes part, fifo
//   StartDriver();
//   scope.RunFor(std::chrono::seconds(60));      // a simulated minute, at once
//   EXPECT_TRUE(scope.RunUntil([] { return Ready(); }, std::chrono::seconds(5)));
//
//   ce::clock::VirtualTimeScope explore(*ce::clock::Schedule::Parse("pct:7"));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ce/types.h"

namespace ce::clock {

using Nanos = std::chrono::nanoseconds;

// Time since the clock started (or since the virtual-time scope opened).
Nanos Now();
bool IsVirtual();

// Charges the cost of a busy-wait to the clock: under virtual time the clock moves on by
// `cost` (a spin on a timer register ends) as soon as every other platform thread is
// blocked or spinning too, and never past another thread's deadline; until then the spin
// reads the same time. In real time nothing happens.
void Consume(Nanos cost);

// The value GetTickCount reports at clock time zero, so that tests can reach the wrap.
void SetTickCountStart(DWORD start_ms);

// Names the calling thread in deadlock reports.
void SetThreadName(const std::string& name);

// Called with the report when virtual time finds every thread blocked without a deadline.
// The default prints the report to standard error and aborts the process.
using DeadlockHandler = std::function<void(const std::string& report)>;
void SetDeadlockHandler(DeadlockHandler handler);

// How the threads of a virtual run take turns.
struct Schedule {
    enum class Kind {
        kFree,    // every runnable thread at once, on the host scheduler
        kFifo,    // one at a time; the thread that became runnable first goes first
        kRandom,  // one at a time; a seeded random runnable thread at every point
        kPct,     // one at a time; seeded random priorities with DEPTH - 1 change points
        kReplay,  // one at a time; the decisions recorded in `file`
    };
    Kind kind = Kind::kFifo;
    uint64_t seed = 0;
    int depth = 3;         // pct: priority change points + 1
    std::string file;      // replay: the file of recorded decisions
    std::string recorded;  // replay: its contents, read by Parse

    // "free", "fifo", "random:SEED", "pct:SEED[:DEPTH]" or "replay:FILE" (read now); nullopt
    // with *error saying what is wrong.
    static std::optional<Schedule> Parse(std::string_view text, std::string* error = nullptr);
    // The text Parse reads back.
    std::string Text() const;
    static Schedule Free() { return Of(Kind::kFree); }
    static Schedule Of(Kind kind, uint64_t seed = 0) {
        Schedule s;
        s.kind = kind;
        s.seed = seed;
        return s;
    }
    // One thread at a time (every kind but free).
    bool Turns() const { return kind != Kind::kFree; }
};

// The schedule of a virtual run that names none: CE_SCHEDULE from the environment when it
// parses, else fifo.
Schedule DefaultSchedule();

// What the scheduler did in the present (or last) virtual run.
struct ScheduleStats {
    uint64_t steps = 0;            // scheduling points reached by the thread holding the turn
    uint64_t handovers = 0;        // turns handed from one thread to another
    uint64_t decisions = 0;        // points where the schedule chose among several threads
    bool replay_diverged = false;  // a replay met a point its record does not fit
};
ScheduleStats Stats();

// The decisions of the present (or last) virtual run, as a replay file holds them; a run
// under replay:FILE with this file takes every turn as this run did.
std::string RecordedDecisions();
// Writes them to `path`; false with *error on failure.
bool WriteDecisions(const std::string& path, std::string* error);

// Switches the platform clock to virtual time, starting at zero, and makes the calling
// thread a platform thread for as long as the scope lives, holding the first turn. On
// destruction the clock goes back to real time. One scope at a time; threads the test
// started should have ended.
class VirtualTimeScope {
  public:
    explicit VirtualTimeScope(const Schedule& schedule = DefaultSchedule());
    ~VirtualTimeScope();
    VirtualTimeScope(const VirtualTimeScope&) = delete;
    VirtualTimeScope& operator=(const VirtualTimeScope&) = delete;

    // Lets the other platform threads run for `duration` of virtual time.
    void RunFor(Nanos duration);
    // Runs until `condition` holds, checking it whenever time moves; false when `limit`
    // of virtual time passed first.
    bool RunUntil(const std::function<bool()>& condition, Nanos limit);
    Nanos Now() const { return ce::clock::Now(); }
};

// Runs the clock in real time again after a scope; for programs that choose at start-up.
void UseRealTime();
// Switches to virtual time for the whole program (the simulator's --virtual) and makes
// the calling thread a platform thread.
void UseVirtualTime(const Schedule& schedule = DefaultSchedule());

}  // namespace ce::clock
