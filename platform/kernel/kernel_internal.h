// Inside the kernel: platform thread records, waiters and the wait core that the virtual
// clock drives. Everything here is guarded by the kernel lock (LockKernel).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/kernel.h"
#include "ce/kobject.h"

namespace ce::kernel {

using ce::clock::Nanos;

class ThreadObject;
struct Waiter;

// One place a waiter stands in a queue. A waiter of WaitForMultipleObjects stands in
// several queues at once; being granted in one removes it from all.
struct WaitNode {
    Waiter* waiter = nullptr;
    WaitQueue* queue = nullptr;
    WaitNode* prev = nullptr;
    WaitNode* next = nullptr;
    int index = 0;
};

// Everything the kernel knows of a thread that has called into it.
struct ThreadRecord {
    DWORD id = 0;
    std::string name;
    std::condition_variable wake;
    bool registered = false;  // takes part in the virtual clock
    bool blocked = false;
    bool wake_on_advance = false;
    // Where the thread stands in a spin on the timer (ce::clock::Consume). A registered
    // thread that is neither blocked nor waiting in a spin runs at the present time, and
    // no spin moves time on until it has blocked or spins too.
    enum class Spin {
        kNone,     // not spinning, or it has read the present time
        kWaiting,  // waits for time to reach spin_until
        kMoved,    // time moved while it waited; it runs at the new time until its next read
    } spin = Spin::kNone;
    Nanos spin_until{};
    Nanos deadline{};
    Nanos blocked_at{};
    uint64_t sequence = 0;
    const char* call = nullptr;  // what the thread is blocked in
    const Object* on = nullptr;  // and on what, when it is an object
    Waiter* waiter = nullptr;
    std::shared_ptr<ThreadObject> object;  // created lazily for threads the kernel adopts

    // Turns (virtual time under a schedule other than free).
    bool ready = false;         // waits in the ready list for its turn
    bool spinning = false;      // blocked in a timer spin: any move of time ends it
    bool adopted_wait = false;  // registered for the length of one wait only
    uint32_t number = 0;        // order of registration in the run, for traces
    uint64_t priority = 0;      // under pct: the highest runnable priority runs
    // Wakes: counted, so that a thread spinning for its turn sees one without the lock;
    // a thread asleep on `wake` is notified as well.
    std::atomic<uint64_t> signals{0};
    bool sleeping = false;
};

struct Waiter {
    explicit Waiter(ThreadRecord* t) : thread(t) {}
    ThreadRecord* thread;
    std::vector<WaitNode> nodes;
    bool granted = false;
    bool timed_out = false;
    int granted_index = -1;
};

// A pause in a busy-wait, kind to a hyper-thread sibling.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    asm volatile("" ::: "memory");
#endif
}

// Takes a handle out of the table; the object, or null for an unknown handle.
std::shared_ptr<Object> RemoveHandle(HANDLE handle);

// The calling thread's record, created on first use for threads the kernel did not start.
// Needs no kernel lock: the record belongs to the calling thread.
ThreadRecord* Self();
// The calling thread's id, without the kernel lock.
DWORD SelfId();

// The kernel lock itself, for code that already holds a unique_lock of it.
std::mutex& KernelMutex();

// The queues a waiter stands in, each with the index a grant there reports.
using QueueList = std::vector<std::pair<WaitQueue*, int>>;
// Grants the waiter standing at `node`: removes it from every queue and makes its thread
// runnable. Returns the granted thread.
ThreadRecord* Grant(WaitNode* node);
// Blocks the calling thread, standing in `where`, until its waiter is granted or the
// deadline passes. `call` and `on` name the wait in deadlock reports.
Wake BlockWaiter(std::unique_lock<std::mutex>& lock, Waiter& waiter, const QueueList& where,
                 Nanos deadline, const char* call, const Object* on, bool wake_on_advance = false);
// Makes the calling host thread the record of a thread the kernel started.
void SetSelf(ThreadRecord* record);

// The registered thread with this id, or null (kernel lock held).
const ThreadRecord* RegisteredThread(DWORD id);

// Thread registration with the virtual clock (kernel lock held).
void RegisterThread(ThreadRecord* thread);
void UnregisterThread(ThreadRecord* thread);
DWORD NewThreadId();

// ---- Turns -------------------------------------------------------------------------------
// Under virtual time with a schedule other than free, one registered thread holds the turn
// and the others wait for it (kernel lock held for all of these).

// True while turns are taken.
bool Turns();
// True while the schedule may switch threads at points that do not block (random, pct,
// a replay of either): the fast paths that skip the kernel otherwise read it without the
// lock.
bool PreemptivePoints();
// A scheduling point of the calling thread: the schedule may hand the turn on here, and
// the call returns when the thread has it again. A thread that runs without the turn (it
// was running when turns began) queues for it here.
void Point(std::unique_lock<std::mutex>& lock);
// A thread CreateThread registered: it is runnable and waits for its first turn.
void MakeReadyToStart(ThreadRecord* thread);
// In the new thread, before its start routine: waits for its first turn.
void WaitForFirstTurn(std::unique_lock<std::mutex>& lock, ThreadRecord* thread);

// A waitable kernel object: events, mutexes and threads.
class Waitable : public Object {
  public:
    // Takes the object for `thread` if it is signalled (kernel lock held).
    virtual bool TryAcquire(ThreadRecord* thread) = 0;
    // Called for the thread that a wait granted, with the lock held (mutexes take owner).
    virtual void OnGrantedTo(ThreadRecord* thread) { (void)thread; }
    WaitQueue queue;
};

class ThreadObject : public Waitable {
  public:
    std::string Describe() const override;
    bool TryAcquire(ThreadRecord*) override { return exited; }
    DWORD id = 0;
    std::string label;
    int priority = CE_DEFAULT_THREAD_PRIORITY;
    bool exited = false;
    DWORD exit_code = STILL_ACTIVE;
};

// The ThreadObject of a thread record, created on demand (kernel lock held).
std::shared_ptr<ThreadObject> ObjectOf(ThreadRecord* thread);

// Timeline events of the kernel (ce/trace.h), for a listener that is set: a thread
// blocks in `call` on `on` until `deadline`; a thread that blocked is woken; a thread got
// its name. Called with the kernel lock held, on the thread that blocks or wakes.
void TraceWaitBegin(const char* call, const Object* on, Nanos deadline);
void TraceWake(const ThreadRecord& woken);
void TraceThreadName(const ThreadRecord& thread);

// Local time: 100 ns ticks since 1601 at platform-clock zero.
void ResetLocalTimeBase(bool virtual_mode);

}  // namespace ce::kernel
