// The platform clock: one source of time behind Sleep, GetTickCount, wait timeouts,
// local time and the board's timer registers.
//
// In real time it follows the host's steady clock. In virtual time (for tests) it stands
// still while any platform thread can run, and jumps to the earliest pending deadline when
// every platform thread is blocked in a platform wait. Threads whose deadlines fall due
// together are woken one at a time in deadline order, so a test sees the same interleaving
// on every run. When every thread is blocked and no deadline is pending, the clock reports
// a deadlock naming each thread and what it waits on.
//
//   ce::clock::VirtualTimeScope scope;          // this thread takes part
//   StartDriver();
//   scope.RunFor(std::chrono::seconds(60));      // a simulated minute, at once
//   EXPECT_TRUE(scope.RunUntil([] { return Ready(); }, std::chrono::seconds(5)));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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

// Switches the platform clock to virtual time, starting at zero, and makes the calling
// thread a platform thread for as long as the scope lives. On destruction the clock goes
// back to real time. One scope at a time; threads the test started should have ended.
class VirtualTimeScope {
  public:
    VirtualTimeScope();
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
void UseVirtualTime();

}  // namespace ce::clock
