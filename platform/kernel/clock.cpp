// The platform clock and the wait core behind every blocking kernel call.
//
// Real time follows the host's steady clock. Virtual time counts only what the clock is
// told: it stands still while any registered thread can run, and when every registered
// thread is blocked in a platform wait it moves to the earliest pending deadline and wakes
// that one thread (ties go to the thread that started waiting first). Waking one thread at
// a time keeps the order of wake-ups the same on every run. A thread that spins on the
// timer counts as waiting for time to move, and time moves on by its spin only once every
// other registered thread is blocked or spinning as well (Consume).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "ce/clock.h"
#include "kernel/kernel_internal.h"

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
};

// Never destroyed: platform threads may still run while the process exits.
ClockState& State() {
    static ClockState* state = new ClockState;
    return *state;
}

std::atomic<DWORD> g_tick_start{0};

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

// Every wake of a blocked thread comes here, whatever woke it (a grant, a time-out, the
// clock): from now until it blocks again or spins, the thread runs at the present time,
// and neither a spin nor the clock moves time under it.
void MakeRunnable(ThreadRecord* t) {
    if (!t->blocked) return;
    t->blocked = false;
    if (t->registered) --State().blocked;
    t->wake.notify_one();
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
    std::string report = out.str();
    if (s.deadlock_handler) s.deadlock_handler(report);
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

// Called with the lock held whenever a registered thread blocks or leaves.
void MaybeAdvance() {
    ClockState& s = State();
    if (!s.virtual_mode || s.registered.empty() || s.blocked < s.registered.size()) return;
    // A thread that waits for time to move (RunUntil) looks again once time has moved and
    // everything else has settled, before time moves any further.
    for (ThreadRecord* t : s.registered) {
        if (t->blocked && t->wake_on_advance && t->blocked_at.count() < s.virtual_now_ns.load()) {
            TimeOut(*t->waiter);
            return;
        }
    }
    ThreadRecord* best = nullptr;
    for (ThreadRecord* t : s.registered) {
        if (!t->blocked || t->deadline == kNever) continue;
        if (!best || t->deadline < best->deadline ||
            (t->deadline == best->deadline && t->sequence < best->sequence))
            best = t;
    }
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
    s.registered.push_back(t);
    t->registered = true;
    if (t->blocked) ++s.blocked;
}

void UnregisterThread(ThreadRecord* t) {
    if (!t->registered) return;
    ClockState& s = State();
    s.registered.erase(std::remove(s.registered.begin(), s.registered.end(), t),
                       s.registered.end());
    t->registered = false;
    t->spin = ThreadRecord::Spin::kNone;
    if (t->blocked) --s.blocked;
    MaybeAdvance();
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
    if (s.virtual_mode && !t->registered) RegisterThread(t);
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
    MaybeAdvance();
    while (!w.granted && !w.timed_out) {
        if (s.virtual_mode || deadline == kNever) {
            t->wake.wait(lock);
        } else if (t->wake.wait_until(lock, s.real_base + deadline) == std::cv_status::timeout &&
                   !w.granted && !w.timed_out &&
                   std::chrono::steady_clock::now() >= s.real_base + deadline) {
            TimeOut(w);
        }
    }
    t->waiter = nullptr;
    t->call = nullptr;
    t->on = nullptr;
    t->wake_on_advance = false;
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

namespace {
void EnterVirtual() {
    ClockState& s = State();
    s.virtual_mode = true;
    s.virtual_now_ns.store(0);
    ResetLocalTimeBase(true);
}

void LeaveVirtual() {
    ClockState& s = State();
    if (!s.virtual_mode) return;
    s.virtual_mode = false;
    for (ThreadRecord* t : s.registered) t->spin = ThreadRecord::Spin::kNone;
    // Threads still waiting on virtual deadlines would never be woken in real time.
    for (ThreadRecord* t : s.registered)
        if (t->blocked && t->deadline != kNever) TimeOut(*t->waiter);
    ResetLocalTimeBase(false);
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
// The spinning thread itself never blocks here: it may hold host locks of a model.
void Consume(Nanos cost) {
    using Spin = ThreadRecord::Spin;
    ClockState& s = State();
    if (!s.virtual_mode) return;
    auto lock = LockKernel();
    if (!s.virtual_mode) return;
    ThreadRecord* self = Self();
    const int64_t now = s.virtual_now_ns.load();
    const int64_t step = std::clamp<int64_t>(cost.count(), 0, kNever.count() - now);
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
    Self()->name = name;
}

void SetDeadlockHandler(DeadlockHandler handler) {
    auto lock = LockKernel();
    State().deadlock_handler = std::move(handler);
}

VirtualTimeScope::VirtualTimeScope() {
    auto lock = LockKernel();
    EnterVirtual();
    RegisterThread(Self());
}

VirtualTimeScope::~VirtualTimeScope() {
    auto lock = LockKernel();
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

void UseVirtualTime() {
    auto lock = LockKernel();
    EnterVirtual();
    RegisterThread(Self());
}

}  // namespace ce::clock

// Milliseconds since boot on the platform clock, wrapping at 32 bits.
CE_EXPORT DWORD GetTickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ce::clock::Now()).count();
    return static_cast<DWORD>(ce::kernel::g_tick_start.load() + static_cast<uint64_t>(ms));
}
