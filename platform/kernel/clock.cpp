// The platform clock, the wait core behind every blocking kernel call, and the turns that
// the threads of a virtual run take.
//
// Real time follows the host's steady clock. Virtual time counts only what the clock is
// told: it stands still while any registered thread can run, and when every registered
// thread is blocked in a platform wait it moves to the earliest pending deadline and wakes
// that one thread (ties go to the thread that started waiting first). A thread that spins
// on the timer counts as waiting for time to move, and time moves on by its spin only once
// every other registered thread is blocked or spinning as well (Consume).
//
// Under a schedule other than free, one registered thread holds the turn. The others are
// blocked in a platform wait, or ready: runnable, each waiting on its own condition
// variable until the turn is handed to it, so a hand-over wakes exactly one host thread.
// The holder hands the turn on when it blocks or ends (to the ready thread the schedule
// picks, or, when none is ready, after time has moved and woken one), and, under a
// preemptive schedule, at any other scheduling point where the schedule picks another.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ce/clock.h"
#include "ce/trace.h"
#include "kernel/kernel_internal.h"
#include "kernel/schedule.h"

namespace ce::kernel {
namespace {

struct ClockState {
    std::mutex lock;
    bool virtual_mode = false;
    std::atomic<int64_t> virtual_now_ns{0};
    std::chrono::steady_clock::time_point real_base = std::chrono::steady_clock::now();
    std::vector<ThreadRecord*> registered;
    size_t blocked = 0;  // registered threads that are blocked
    uint64_t sequence = 0;
    std::atomic<DWORD> next_thread_id{1};
    ce::clock::DeadlockHandler deadlock_handler;

    // Turns.
    std::atomic<bool> turns{false};  // read without the lock by the fast paths
    std::atomic<bool> preemptive{false};
    std::atomic<ThreadRecord*> turn{nullptr};  // the thread that runs
    // Moves on with every change to who is ready, blocked or registered and to the
    // deadlines: a timer spin of the turn holder alone reuses what it learnt of the
    // deadlines while this stays the same (Consume).
    std::atomic<uint64_t> epoch{0};
    std::atomic<uint64_t> lone_spins{0};  // spins taken that way, counted into the steps
    std::vector<ThreadRecord*> ready;  // runnable, in the order they became so
    bool advancing = false;            // time is moving inside a hand-over
    ce::clock::Schedule schedule;
    std::unique_ptr<Policy> policy;
    ce::clock::ScheduleStats stats;
    DecisionLog decisions;
    std::vector<std::string> names;      // by thread number, for traces
    std::vector<std::string> leftovers;  // threads of earlier runs, numbered from kLeftover
    uint64_t strays = 0;             // points reached by a thread without the turn
};

// Never destroyed: platform threads may still run while the process exits.
ClockState& State() {
    static ClockState* state = new ClockState;
    return *state;
}

std::atomic<DWORD> g_tick_start{0};

// Threads that outlive a run keep numbers of their own in the next, so that the numbers of
// the run's own threads do not depend on what earlier runs left behind.
constexpr uint32_t kLeftover = 0x80000000u;

// Owns the records of threads the kernel did not start (the test's own thread, host
// threads that call in) and unregisters them when the thread ends.
struct AdoptedRecord {
    ThreadRecord* record = nullptr;
    bool owned = false;
    ~AdoptedRecord() {
        if (!record || !owned) return;
        {
            std::lock_guard<std::mutex> guard(State().lock);
            if (record->registered) UnregisterThread(record);
        }
        delete record;
    }
};
thread_local AdoptedRecord t_self;

// ---- Waking a thread ----------------------------------------------------------------------
// A hand-over of the turn is a wake of one thread, and the thread that gave the turn away
// often gets it back a few microseconds later. So a thread that waits under turns first
// spins for a short while on its count of wakes, without the kernel lock, and sleeps on its
// condition variable only after that: a hand-over to a spinning thread costs no system
// call. At most kMaxSpinners threads spin at once, and none on a single processor.

constexpr auto kSpinForTurn = std::chrono::microseconds(50);

// The processors this process may run on, less one for the thread that holds the turn.
int MaxSpinners() {
    static const int max = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cpus = sched_getaffinity(0, sizeof set, &set) == 0
                             ? CPU_COUNT(&set)
                             : static_cast<int>(std::thread::hardware_concurrency());
        return std::clamp(cpus - 1, 0, 4);
    }();
    return max;
}
std::atomic<int> g_spinners{0};

void Signal(ThreadRecord* t) {
    t->signals.fetch_add(1, std::memory_order_release);
    if (t->sleeping) t->wake.notify_one();
}

// One round of waiting for a signal (kernel lock held on entry and return); the caller
// looks again at what it waits for. Under turns it spins first.
void WaitSignal(std::unique_lock<std::mutex>& lock, ThreadRecord* t, bool spin) {
    const uint64_t seen = t->signals.load(std::memory_order_acquire);
    if (spin && g_spinners.fetch_add(1, std::memory_order_relaxed) < MaxSpinners()) {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpinForTurn;
        for (unsigned i = 1; t->signals.load(std::memory_order_acquire) == seen; ++i) {
            CpuRelax();
            if (i % 64 != 0) continue;
            if (std::chrono::steady_clock::now() >= until) break;
            // On a processor the host shares with others, let the thread that holds the
            // turn have it.
            sched_yield();
        }
        g_spinners.fetch_sub(1, std::memory_order_relaxed);
        // The thread that signalled lets go of the kernel lock a moment later, as it starts
        // its own wait: try for it a little before sleeping on it.
        for (int i = 0; i < 256 && !lock.try_lock(); ++i) CpuRelax();
        if (!lock.owns_lock()) lock.lock();
        if (t->signals.load(std::memory_order_acquire) != seen) return;
    } else if (spin) {
        g_spinners.fetch_sub(1, std::memory_order_relaxed);
    }
    t->sleeping = true;
    while (t->signals.load(std::memory_order_acquire) == seen) t->wake.wait(lock);
    t->sleeping = false;
}

// ---- Turns ------------------------------------------------------------------------------

void Changed() {
    State().epoch.fetch_add(1, std::memory_order_release);
}

void MakeReady(ThreadRecord* t) {
    ClockState& s = State();
    if (t->ready || s.turn == t) return;
    Changed();
    t->ready = true;
    s.ready.push_back(t);
}

void RemoveReady(ThreadRecord* t) {
    if (!t->ready) return;
    Changed();
    auto& ready = State().ready;
    ready.erase(std::find(ready.begin(), ready.end(), t));
    t->ready = false;
}

void GiveTurn(ThreadRecord* next) {
    ClockState& s = State();
    RemoveReady(next);
    Changed();
    if (s.turn != next) {
        ++s.stats.handovers;
        s.turn = next;
        const ce::trace::Extra to{-1, next->id, {}, {}};
        ce::trace::Record(ce::trace::Kind::kTurn, next->number, 0, nullptr, 0, &to);
    }
    Signal(next);
}

// The schedule's pick among `candidates`, with the decision recorded.
ThreadRecord* Pick(const std::vector<ThreadRecord*>& candidates, bool blocking) {
    ClockState& s = State();
    size_t index = 0;
    if (candidates.size() > 1) {
        index = s.policy->Choose(candidates, blocking);
        s.decisions.Add(index);
        ++s.stats.decisions;
    }
    return candidates[index];
}

// CE_SCHEDULE_STATS=1 prints each virtual run's figures as it ends; =2 also the steps of
// each thread by the call it made them in, to find what makes a run slow.
int StatsLevel() {
    static const int level = [] {
        const char* text = std::getenv("CE_SCHEDULE_STATS");
        return text ? std::atoi(text) : 0;
    }();
    return level;
}
std::map<std::string, uint64_t>* g_steps_by_call = nullptr;

void CountStep(ThreadRecord* running) {
    ClockState& s = State();
    if (g_steps_by_call)
        ++(*g_steps_by_call)[running->name + " / " + (running->call ? running->call : "a point")];
    s.policy->Stepped(running, ++s.stats.steps, !s.ready.empty(), s.registered);
}

void WaitTurn(std::unique_lock<std::mutex>& lock, ThreadRecord* t) {
    ClockState& s = State();
    while (s.turns && t->registered && s.turn != t) WaitSignal(lock, t, true);
}

void AdvanceTurns();

// The turn holder blocks or leaves: the turn goes to a ready thread, after time has moved
// when none is ready. When a registered thread still runs without the turn (it was running
// when the turns began), nothing can move time; it takes the turn at its next point.
void PassTurn() {
    ClockState& s = State();
    for (;;) {
        if (!s.ready.empty()) {
            GiveTurn(Pick(s.ready, true));
            return;
        }
        s.turn = nullptr;
        Changed();
        if (s.registered.empty() || s.blocked < s.registered.size()) return;
        AdvanceTurns();
    }
}

// Every wake of a blocked thread comes here, whatever woke it (a grant, a time-out, the
// clock): from now until it blocks again or spins, the thread runs at the present time,
// and neither a spin nor the clock moves time under it. Under turns it becomes ready and
// runs when the turn comes to it.
void MakeRunnable(ThreadRecord* t) {
    if (!t->blocked) return;
    if (ce::trace::Listening()) TraceWake(*t);
    ClockState& s = State();
    Changed();
    t->blocked = false;
    if (t->registered) --s.blocked;
    if (s.turns && t->registered) {
        MakeReady(t);
        // Woken by a thread outside the platform while no thread held the turn.
        if (!s.turn && !s.advancing) GiveTurn(Pick(s.ready, true));
        return;
    }
    Signal(t);
}

void Unlink(Waiter& w) {
    for (WaitNode& n : w.nodes) {
        if (!n.queue) continue;
        if (n.prev)
            n.prev->next = n.next;
        else
            n.queue->head = n.next;
        if (n.next)
            n.next->prev = n.prev;
        else
            n.queue->tail = n.prev;
        n.queue = nullptr;
        n.prev = n.next = nullptr;
    }
}

void TimeOut(Waiter& w) {
    Unlink(w);
    w.timed_out = true;
    MakeRunnable(w.thread);
}

std::string DescribeThread(const ThreadRecord* t) {
    std::ostringstream out;
    out << "thread " << t->id;
    if (!t->name.empty()) out << " \"" << t->name << "\"";
    return out.str();
}

// The turns as they stand, for reports: who holds the turn and who is ready.
std::string DescribeTurns() {
    ClockState& s = State();
    std::ostringstream out;
    out << "schedule " << s.schedule.Text() << ", step " << s.stats.steps
        << ", turn: " << (s.turn ? DescribeThread(s.turn) : std::string("nobody")) << ", ready:";
    for (const ThreadRecord* t : s.ready) out << " " << DescribeThread(t);
    out << "\n";
    for (const ThreadRecord* t : s.registered)
        out << "  " << DescribeThread(t) << (t->blocked ? " blocked in " : " runnable")
            << (t->blocked && t->call ? t->call : "") << (t->ready ? " (ready)" : "") << "\n";
    return out.str();
}

[[noreturn]] void ReportDeadlock() {
    ClockState& s = State();
    std::ostringstream out;
    out << "deadlock at " << s.virtual_now_ns.load() / 1000000 << " ms of virtual time: "
        << "every platform thread is blocked and no deadline is pending\n";
    for (const ThreadRecord* t : s.registered) {
        out << "  " << DescribeThread(t) << ": ";
        if (!t->blocked) {
            out << "running\n";
            continue;
        }
        out << (t->call ? t->call : "wait");
        if (t->on) out << " on " << t->on->Describe();
        out << ", no time-out\n";
    }
    if (s.turns) out << "  " << DescribeTurns();
    std::string report = out.str();
    if (s.deadlock_handler) s.deadlock_handler(report);
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

// A thread that waits for time to move (RunUntil) looks again once time has moved and
// everything else has settled, before time moves any further; true when one was woken.
bool WakeAdvanceWatcher() {
    ClockState& s = State();
    for (ThreadRecord* t : s.registered) {
        if (t->blocked && t->wake_on_advance && t->blocked_at.count() < s.virtual_now_ns.load()) {
            TimeOut(*t->waiter);
            return true;
        }
    }
    return false;
}

// The blocked thread with the earliest deadline (ties: the one that blocked first).
ThreadRecord* EarliestDeadline() {
    ThreadRecord* best = nullptr;
    for (ThreadRecord* t : State().registered) {
        if (!t->blocked || t->deadline == kNever) continue;
        if (!best || t->deadline < best->deadline ||
            (t->deadline == best->deadline && t->sequence < best->sequence))
            best = t;
    }
    return best;
}

// Every registered thread is blocked (turns): time moves to the earliest deadline and
// wakes that thread; a move also ends every timer spin, in the order the spins began, so
// that each spinner reads each step of time.
void AdvanceTurns() {
    ClockState& s = State();
    s.advancing = true;
    if (!WakeAdvanceWatcher()) {
        ThreadRecord* best = EarliestDeadline();
        if (!best) ReportDeadlock();
        const bool moves = best->deadline.count() > s.virtual_now_ns.load();
        if (moves) s.virtual_now_ns.store(best->deadline.count());
        const Nanos due = best->deadline;
        TimeOut(*best->waiter);
        // A schedule that explores interleavings wakes every thread due at this moment
        // together, in the order they began waiting, and picks among them: a time-out
        // that falls due with another thread's wake is a race on the device too. Under
        // fifo they wake one at a time, each once the one before has blocked again.
        if (s.policy->Preemptive()) {
            while (ThreadRecord* tie = EarliestDeadline()) {
                if (tie->deadline != due) break;
                TimeOut(*tie->waiter);
            }
        }
        if (moves) {
            std::vector<ThreadRecord*> spinners;
            for (ThreadRecord* t : s.registered)
                if (t->blocked && t->spinning) spinners.push_back(t);
            std::sort(spinners.begin(), spinners.end(),
                      [](const ThreadRecord* a, const ThreadRecord* b) {
                          return a->sequence < b->sequence;
                      });
            for (ThreadRecord* t : spinners) TimeOut(*t->waiter);
        }
    }
    s.advancing = false;
}

// Free running: called with the lock held whenever a registered thread blocks or leaves.
void MaybeAdvance() {
    ClockState& s = State();
    if (!s.virtual_mode || s.registered.empty() || s.blocked < s.registered.size()) return;
    if (WakeAdvanceWatcher()) return;
    ThreadRecord* best = EarliestDeadline();
    if (!best) ReportDeadlock();
    if (best->deadline.count() > s.virtual_now_ns.load())
        s.virtual_now_ns.store(best->deadline.count());
    TimeOut(*best->waiter);
}

}  // namespace

std::mutex& KernelMutex() {
    return State().lock;
}

std::unique_lock<std::mutex> LockKernel() {
    return std::unique_lock<std::mutex>(State().lock);
}

DWORD NewThreadId() {
    return State().next_thread_id.fetch_add(1);
}

ThreadRecord* Self() {
    if (!t_self.record) {
        t_self.record = new ThreadRecord;
        t_self.record->id = NewThreadId();
        t_self.owned = true;
    }
    return t_self.record;
}

DWORD SelfId() {
    return Self()->id;
}

// Used by the thread trampoline: the record of a thread the kernel started.
void SetSelf(ThreadRecord* record) {
    t_self.record = record;
    t_self.owned = false;
}

void RegisterThread(ThreadRecord* t) {
    if (t->registered) return;
    ClockState& s = State();
    Changed();
    s.registered.push_back(t);
    t->registered = true;
    if (t->blocked) ++s.blocked;
    if (s.turns) {
        t->number = static_cast<uint32_t>(s.names.size());
        s.names.push_back(t->name);
        s.policy->Registered(t);
    }
    if (ce::trace::Listening()) TraceThreadName(*t);
}

void UnregisterThread(ThreadRecord* t) {
    if (!t->registered) return;
    ClockState& s = State();
    Changed();
    s.registered.erase(std::remove(s.registered.begin(), s.registered.end(), t),
                       s.registered.end());
    t->registered = false;
    t->spin = ThreadRecord::Spin::kNone;
    if (t->blocked) --s.blocked;
    RemoveReady(t);
    if (s.turns) {
        if (s.turn == t || !s.turn) PassTurn();
        return;
    }
    MaybeAdvance();
}

bool Turns() {
    return State().turns.load(std::memory_order_relaxed);
}

const ThreadRecord* RegisteredThread(DWORD id) {
    for (const ThreadRecord* t : State().registered)
        if (t->id == id) return t;
    return nullptr;
}

bool PreemptivePoints() {
    return State().preemptive.load(std::memory_order_relaxed);
}

void Point(std::unique_lock<std::mutex>& lock) {
    ClockState& s = State();
    ThreadRecord* self = Self();
    if (!s.turns || !self->registered) return;
    if (s.turn != self) {
        // Running without the turn: queue for it.
        ++s.strays;
        MakeReady(self);
        if (!s.turn) GiveTurn(Pick(s.ready, true));
        WaitTurn(lock, self);
        return;
    }
    CountStep(self);
    if (!s.policy->Preemptive() || s.ready.empty()) return;
    std::vector<ThreadRecord*> candidates;
    candidates.reserve(s.ready.size() + 1);
    candidates.push_back(self);
    candidates.insert(candidates.end(), s.ready.begin(), s.ready.end());
    ThreadRecord* next = Pick(candidates, false);
    if (next == self) return;
    GiveTurn(next);
    MakeReady(self);
    WaitTurn(lock, self);
}

void MakeReadyToStart(ThreadRecord* thread) {
    if (State().turns && thread->registered) MakeReady(thread);
}

void WaitForFirstTurn(std::unique_lock<std::mutex>& lock, ThreadRecord* thread) {
    WaitTurn(lock, thread);
}

namespace {
void LinkAll(Waiter& w, const QueueList& where) {
    w.nodes.assign(where.size(), WaitNode{});
    for (size_t i = 0; i < where.size(); ++i) {
        WaitNode& n = w.nodes[i];
        n.waiter = &w;
        n.queue = where[i].first;
        n.index = where[i].second;
        n.prev = n.queue->tail;
        if (n.queue->tail)
            n.queue->tail->next = &n;
        else
            n.queue->head = &n;
        n.queue->tail = &n;
    }
}
}  // namespace

ThreadRecord* Grant(WaitNode* node) {
    Waiter& w = *node->waiter;
    w.granted_index = node->index;
    Unlink(w);
    w.granted = true;
    MakeRunnable(w.thread);
    return w.thread;
}

Wake BlockWaiter(std::unique_lock<std::mutex>& lock, Waiter& w, const QueueList& where,
                 Nanos deadline, const char* call, const Object* on, bool wake_on_advance) {
    ClockState& s = State();
    ThreadRecord* t = w.thread;
    LinkAll(w, where);
    if (s.virtual_mode && !t->registered) {
        RegisterThread(t);
        // Under turns a thread from outside the platform takes part for this wait only, so
        // that it never holds the turn while it runs host code.
        t->adopted_wait = s.turns;
    }
    Changed();
    t->blocked = true;
    t->deadline = deadline;
    t->blocked_at = ce::clock::Now();
    t->sequence = ++s.sequence;
    t->call = call;
    t->on = on;
    t->waiter = &w;
    t->wake_on_advance = wake_on_advance;
    t->spin = ThreadRecord::Spin::kNone;
    if (t->registered) ++s.blocked;
    if (ce::trace::Listening()) TraceWaitBegin(call, on, deadline);
    if (s.turns && t->registered) {
        if (s.turn == t) {
            CountStep(t);
            PassTurn();
        } else if (!s.turn) {
            PassTurn();
        }
    } else {
        MaybeAdvance();
    }
    for (;;) {
        const bool woken = w.granted || w.timed_out;
        if (woken && !(s.turns && t->registered && s.turn != t)) break;
        if (s.virtual_mode || deadline == kNever) {
            WaitSignal(lock, t, s.turns && t->registered);
        } else {
            t->sleeping = true;
            const bool late =
                t->wake.wait_until(lock, s.real_base + deadline) == std::cv_status::timeout;
            t->sleeping = false;
            if (late && !w.granted && !w.timed_out &&
                std::chrono::steady_clock::now() >= s.real_base + deadline)
                TimeOut(w);
        }
    }
    t->waiter = nullptr;
    t->call = nullptr;
    t->on = nullptr;
    t->wake_on_advance = false;
    if (t->adopted_wait) {
        t->adopted_wait = false;
        UnregisterThread(t);
    }
    return w.granted ? Wake::kNotified : Wake::kTimedOut;
}

Wake BlockOn(std::unique_lock<std::mutex>& lock, WaitQueue& queue, Nanos deadline,
             const char* what) {
    Waiter w(Self());
    return BlockWaiter(lock, w, {{&queue, 0}}, deadline, what, nullptr, false);
}

bool NotifyOne(WaitQueue& queue) {
    if (!queue.head) return false;
    Grant(queue.head);
    return true;
}

void NotifyAll(WaitQueue& queue) {
    while (queue.head) Grant(queue.head);
}

Nanos DeadlineAfter(DWORD timeout_ms) {
    if (timeout_ms == INFINITE) return kNever;
    return ce::clock::Now() + std::chrono::milliseconds(timeout_ms);
}

void SchedulingPoint() {
    if (!Turns()) return;  // read without the lock: only the turn holder's points count
    auto lock = LockKernel();
    Point(lock);
}

// The waiter counts itself before it tries the mutex again, and the unlocker looks at the
// count after it let go, each with a read-modify-write, which orders it against the
// mutex's own operations: either the waiter's try finds the mutex free, or the unlocker
// sees the count and wakes it.
void HostMutex::LockContended() {
    auto lock = LockKernel();
    for (;;) {
        waiting_.fetch_add(1, std::memory_order_seq_cst);
        if (mutex_.try_lock()) {
            waiting_.fetch_sub(1);
            return;
        }
        BlockOn(lock, queue_, kNever, "a service's lock");
        waiting_.fetch_sub(1);
    }
}

void HostMutex::unlock() {
    mutex_.unlock();
    if (waiting_.fetch_add(0, std::memory_order_seq_cst) == 0) return;
    auto lock = LockKernel();
    NotifyAll(queue_);
}

namespace {
void EnterVirtual(const ce::clock::Schedule& schedule) {
    ClockState& s = State();
    Changed();
    s.lone_spins = 0;
    s.virtual_mode = true;
    s.virtual_now_ns.store(0);
    s.schedule = schedule;
    s.turns = schedule.Turns();
    s.policy = MakePolicy(schedule);
    s.preemptive.store(s.turns && s.policy->Preemptive());
    s.stats = {};
    s.strays = 0;
    if (StatsLevel() >= 2 && !g_steps_by_call)
        g_steps_by_call = new std::map<std::string, uint64_t>;
    if (g_steps_by_call) g_steps_by_call->clear();
    s.decisions.Clear();
    s.names.clear();
    s.turn = nullptr;
    s.ready.clear();
    s.leftovers.clear();
    // Threads that outlived an earlier run take part again under this one's schedule; one
    // that is not blocked (it may still wait for a turn of the earlier run) is ready.
    for (ThreadRecord* t : s.registered) {
        t->ready = false;
        if (!s.turns) continue;
        t->number = kLeftover + static_cast<uint32_t>(s.leftovers.size());
        s.leftovers.push_back(t->name);
        s.policy->Registered(t);
        if (!t->blocked) MakeReady(t);
    }
    ResetLocalTimeBase(true);
    ce::trace::Record(ce::trace::Kind::kClockStart, s.turns ? 1 : 0);
}

void LeaveVirtual() {
    ClockState& s = State();
    if (!s.virtual_mode) return;
    Changed();
    s.stats.steps += s.lone_spins.exchange(0);
    s.stats.replay_diverged = s.policy && s.policy->Diverged();
    if (StatsLevel() >= 1)
        std::fprintf(stderr,
                     "schedule %s: %llu steps, %llu hand-overs, %llu decisions, %llu strays\n",
                     s.schedule.Text().c_str(), static_cast<unsigned long long>(s.stats.steps),
                     static_cast<unsigned long long>(s.stats.handovers),
                     static_cast<unsigned long long>(s.stats.decisions),
                     static_cast<unsigned long long>(s.strays));
    if (g_steps_by_call)
        for (const auto& [call, steps] : *g_steps_by_call)
            std::fprintf(stderr, "  %10llu  %s\n", static_cast<unsigned long long>(steps),
                         call.c_str());
    s.virtual_mode = false;
    s.turns = false;
    s.preemptive.store(false);
    s.turn = nullptr;
    for (ThreadRecord* t : s.ready) t->ready = false;
    s.ready.clear();
    for (ThreadRecord* t : s.registered) {
        t->spin = ThreadRecord::Spin::kNone;
        Signal(t);  // a thread waiting for its turn runs on in real time
    }
    // Threads still waiting on virtual deadlines would never be woken in real time.
    for (ThreadRecord* t : s.registered)
        if (t->blocked && t->deadline != kNever) TimeOut(*t->waiter);
    ResetLocalTimeBase(false);
}

// The calling thread takes part in the run and holds its first turn.
void Join() {
    ClockState& s = State();
    ThreadRecord* self = Self();
    RegisterThread(self);
    if (s.turns) {
        RemoveReady(self);
        s.turn = self;
    }
}
}  // namespace

}  // namespace ce::kernel

namespace ce::clock {

using namespace ce::kernel;

Nanos Now() {
    ClockState& s = State();
    if (s.virtual_mode) return Nanos(s.virtual_now_ns.load(std::memory_order_relaxed));
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - s.real_base);
}

bool IsVirtual() {
    return State().virtual_mode;
}

// What the turn holder learnt when it last spun alone: nothing has changed since while the
// kernel's epoch is the same, so its next spin may move time without the kernel lock.
struct AloneSpin {
    uint64_t epoch = 0;
    int64_t horizon_ns = 0;  // the earliest deadline of the blocked threads
    bool usable = false;     // a schedule that takes no decision at a spin
};
thread_local AloneSpin t_alone;

// A spin of the thread that holds the turn while every other thread is blocked, under a
// schedule that decides nothing at spins, ending before the earliest deadline: time moves
// by its step and the spin is done. Only the turn holder moves time then, and every change
// that could make another thread runnable or bring a deadline nearer moves the epoch.
bool SpinAlone(Nanos cost) {
    ClockState& s = State();
    const AloneSpin& a = t_alone;
    if (!a.usable || a.epoch != s.epoch.load(std::memory_order_acquire)) return false;
    ThreadRecord* self = Self();
    if (s.turn.load(std::memory_order_relaxed) != self) return false;
    const int64_t now = s.virtual_now_ns.load(std::memory_order_relaxed);
    const int64_t step = std::clamp<int64_t>(cost.count(), 0, kNever.count() - now);
    if (now + step >= a.horizon_ns) return false;
    s.virtual_now_ns.store(now + step, std::memory_order_relaxed);
    s.lone_spins.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A read of the timer asks for its cost of virtual time, and the reads that follow see the
// same time until the clock has given it. Time moves only while no registered thread runs
// outside a spin: a thread that was woken (by a grant, an interrupt, a time-out, its own
// creation) and has not blocked again still acts at the present time, whatever it waits
// for on the host. It then moves to the nearest of the spinners' ends, but never past a
// pending deadline: a thread whose deadline falls inside the spin is woken at that
// deadline, and time stays there until it, and every thread it wakes in turn, has blocked
// again or spins. Every other spinner reads the new time before time moves any further,
// so two threads that spin at once both see each step, and a spin that a deadline cut
// short goes on from there. So a timer, a sleep or a device model's next event that falls
// due while another thread busy-waits still happens at its own time, and in the same
// order on every run.
// Free running, the spinning thread itself never blocks here: it may hold host locks of a
// model. Under turns a spin is a wait for its time (or for any move of time), and the
// models' locks are HostMutexes, which a waiter waits for as a platform wait.
void Consume(Nanos cost) {
    using Spin = ThreadRecord::Spin;
    ClockState& s = State();
    if (!s.virtual_mode) return;
    if (SpinAlone(cost)) return;
    auto lock = LockKernel();
    if (!s.virtual_mode) return;
    ThreadRecord* self = Self();
    const int64_t now = s.virtual_now_ns.load();
    const int64_t step = std::clamp<int64_t>(cost.count(), 0, kNever.count() - now);
    if (s.turns && self->registered) {
        if (s.turn != self) Point(lock);  // queue for the turn first
        // The spinner alone can run: time moves by its step at once, unless a deadline
        // comes first (the common case of a driver's delay loop, taken without a wait).
        if (s.ready.empty() && s.blocked + 1 == s.registered.size()) {
            const ThreadRecord* due = EarliestDeadline();
            const bool watcher =
                std::any_of(s.registered.begin(), s.registered.end(),
                            [](const ThreadRecord* t) { return t->wake_on_advance; });
            if (!watcher && (!due || due->deadline.count() > now + step)) {
                CountStep(self);
                s.virtual_now_ns.store(now + step);
                t_alone = {s.epoch.load(std::memory_order_acquire),
                           due ? due->deadline.count() : kNever.count(), !s.policy->Preemptive()};
                return;
            }
        }
        Waiter w(self);
        self->spinning = true;
        BlockWaiter(lock, w, {}, Nanos(now + step), "a timer spin", nullptr);
        self->spinning = false;
        return;
    }
    if (self->registered) {
        if (self->spin == Spin::kMoved) {
            self->spin = Spin::kNone;  // this read sees the step it waited for
            return;
        }
        if (self->spin == Spin::kNone) {
            self->spin = Spin::kWaiting;
            self->spin_until = Nanos(now + step);
        }
    }
    // A thread the clock does not know spins on its own account.
    int64_t target = self->registered ? kNever.count() : now + step;
    ThreadRecord* due = nullptr;
    for (ThreadRecord* t : s.registered) {
        if (!t->blocked) {
            if (t->spin != Spin::kWaiting) return;  // it runs at the present time
            target = std::min(target, t->spin_until.count());
            continue;
        }
        if (t->deadline == kNever) continue;
        if (!due || t->deadline < due->deadline ||
            (t->deadline == due->deadline && t->sequence < due->sequence))
            due = t;
    }
    if (due && due->deadline.count() <= target) {
        if (due->deadline.count() > now) s.virtual_now_ns.store(due->deadline.count());
        TimeOut(*due->waiter);
    } else {
        s.virtual_now_ns.store(target);
    }
    // This thread reads the new time as this call returns; the others at their next read.
    for (ThreadRecord* t : s.registered)
        if (t->spin == Spin::kWaiting) t->spin = t == self ? Spin::kNone : Spin::kMoved;
}

void SetTickCountStart(DWORD start_ms) {
    g_tick_start.store(start_ms);
}

void SetThreadName(const std::string& name) {
    auto lock = LockKernel();
    ThreadRecord* self = Self();
    self->name = name;
    if (ce::trace::Listening()) TraceThreadName(*self);
    ClockState& s = State();
    if (!self->registered || !s.turns) return;
    if (self->number < s.names.size()) s.names[self->number] = name;
    if (self->number >= kLeftover && self->number - kLeftover < s.leftovers.size())
        s.leftovers[self->number - kLeftover] = name;
}

void SetDeadlockHandler(DeadlockHandler handler) {
    auto lock = LockKernel();
    State().deadlock_handler = std::move(handler);
}

ScheduleStats Stats() {
    auto lock = LockKernel();
    ClockState& s = State();
    ScheduleStats stats = s.stats;
    if (s.virtual_mode) stats.steps += s.lone_spins.load();
    if (s.virtual_mode && s.policy) stats.replay_diverged = s.policy->Diverged();
    return stats;
}

std::string RecordedDecisions() {
    auto lock = LockKernel();
    ClockState& s = State();
    return s.decisions.Encode(s.policy && s.policy->Preemptive());
}

bool WriteDecisions(const std::string& path, std::string* error) {
    const std::string bytes = RecordedDecisions();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

VirtualTimeScope::VirtualTimeScope(const Schedule& schedule) {
    auto lock = LockKernel();
    EnterVirtual(schedule);
    Join();
}

VirtualTimeScope::~VirtualTimeScope() {
    auto lock = LockKernel();
    // The threads that are ready run until they block or end, at the present time, so
    // that what the run set going (a thread told to end) finishes inside the run and not
    // in real time, against the next one.
    if (State().turns && Self()->registered) {
        Waiter w(Self());
        BlockWaiter(lock, w, {}, ce::clock::Now(), "VirtualTimeScope (settling)", nullptr);
    }
    // Real time first: threads that outlive the scope blocked for good (a library's
    // interrupt thread) are no deadlock once the test's own thread leaves.
    LeaveVirtual();
    UnregisterThread(Self());
}

void VirtualTimeScope::RunFor(Nanos duration) {
    auto lock = LockKernel();
    Waiter w(Self());
    BlockWaiter(lock, w, {}, ce::clock::Now() + duration, "VirtualTimeScope::RunFor", nullptr);
}

bool VirtualTimeScope::RunUntil(const std::function<bool()>& condition, Nanos limit) {
    const Nanos end = ce::clock::Now() + limit;
    for (;;) {
        if (condition()) return true;
        if (ce::clock::Now() >= end) return false;
        auto lock = LockKernel();
        Waiter w(Self());
        BlockWaiter(lock, w, {}, end, "VirtualTimeScope::RunUntil", nullptr, true);
    }
}

void UseRealTime() {
    auto lock = LockKernel();
    LeaveVirtual();
}

void UseVirtualTime(const Schedule& schedule) {
    auto lock = LockKernel();
    EnterVirtual(schedule);
    Join();
}

}  // namespace ce::clock

namespace ce::trace {

std::string ThreadName(uint32_t number) {
    auto lock = ce::kernel::LockKernel();
    const auto& s = ce::kernel::State();
    if (number < s.names.size() && !s.names[number].empty()) return s.names[number];
    if (number >= ce::kernel::kLeftover && number - ce::kernel::kLeftover < s.leftovers.size())
        return s.leftovers[number - ce::kernel::kLeftover] + " (of an earlier run)";
    return "thread " + std::to_string(number);
}

void AnnounceThreads() {
    auto lock = ce::kernel::LockKernel();
    ce::kernel::ThreadRecord* self = ce::kernel::Self();
    if (!self->registered) ce::kernel::TraceThreadName(*self);
    for (const ce::kernel::ThreadRecord* t : ce::kernel::State().registered)
        ce::kernel::TraceThreadName(*t);
}

}  // namespace ce::trace

// For a debugger attached to a run that stands still: `call ce_describe_turns()`.
CE_EXPORT void ce_describe_turns() {
    std::fputs(ce::kernel::DescribeTurns().c_str(), stderr);
}

// Milliseconds since boot on the platform clock, wrapping at 32 bits.
CE_EXPORT DWORD GetTickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ce::clock::Now()).count();
    return static_cast<DWORD>(ce::kernel::g_tick_start.load() + static_cast<uint64_t>(ms));
}
