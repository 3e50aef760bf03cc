// Kernel objects and platform waits, for the platform's own services and the board's
// models (not for driver code). A service that hands out handles derives from Object;
// a service whose calls block does so through BlockOn, so that the virtual clock sees
// the thread as blocked and moves time on.
//
//   class SerialPort : public ce::kernel::Object { ... };
//   HANDLE h = ce::kernel::InsertHandle(std::make_shared<SerialPort>());
//   auto lock = ce::kernel::LockKernel();
//   while (buffer.empty())
//       if (ce::kernel::BlockOn(lock, arrivals, deadline, "serial read") ==
//           ce::kernel::Wake::kTimedOut) break;
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/types.h"

struct CRITICAL_SECTION;

namespace ce::kernel {

class Object : public std::enable_shared_from_this<Object> {
  public:
    virtual ~Object() = default;
    // "event", "file", "device"...: for deadlock reports and handle checks.
    virtual std::string Describe() const = 0;
    // The id of the thread that holds the object (a mutex's owner), 0 when none: for
    // the timeline's waits.
    virtual DWORD Holder() const { return 0; }
    // Called once for each handle closed with CloseHandle, outside the kernel lock.
    // Returns the CloseHandle result.
    virtual BOOL OnClose() { return TRUE; }
};

// Null when the table is full (ERROR_NOT_ENOUGH_MEMORY) or the object is null.
HANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> Lookup(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// The object behind a handle, held for the length of one call without a lock and without
// touching the object's reference count: the paths every driver call takes use it. A
// handle closed meanwhile keeps its object until the last call holding it returns.
//
//   ce::kernel::Pinned<DeviceHandle> open(handle);
//   if (!open) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
//   return open->IOControl(...);
class PinnedHandle {
  public:
    explicit PinnedHandle(HANDLE handle);
    ~PinnedHandle();
    PinnedHandle(const PinnedHandle&) = delete;
    PinnedHandle& operator=(const PinnedHandle&) = delete;
    Object* object() const { return object_; }

  private:
    void* slot_ = nullptr;
    Object* object_ = nullptr;
};

template <class T>
class Pinned {
  public:
    explicit Pinned(HANDLE handle) : pin_(handle), object_(dynamic_cast<T*>(pin_.object())) {}
    explicit operator bool() const { return object_ != nullptr; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }

  private:
    PinnedHandle pin_;
    T* object_;
};

// The lock that guards every wait queue and kernel object.
std::unique_lock<std::mutex> LockKernel();

// A scheduling point of a service or a model: under virtual time the schedule may hand the
// turn to another runnable thread here (the calling thread then goes on at its next turn).
// Elsewhere nothing happens. Call it without the kernel lock.
void SchedulingPoint();

// The thread id of a critical section's owner, 0 while it is free: for checks that a
// section was left, also by the thread that asks (which could enter it again).
DWORD CriticalSectionOwner(const CRITICAL_SECTION* section);

// Who holds a named mutex, for checks that a lock is not kept past the calls that took
// it: `owner` is 0 when the mutex is free or no mutex has the name; `waits_in` names the
// call the owner is blocked in ("Sleep", "a timer spin", "WaitForSingleObject" ...), or is
// empty while it runs; `ended` when the owner is no platform thread of the run any more.
struct MutexHolder {
    DWORD owner = 0;
    std::string owner_name;
    std::string waits_in;
    bool ended = false;
};
MutexHolder NamedMutexHolder(const char16_t* name);

struct WaitNode;
// Threads blocked on one condition, in arrival order. Guarded by the kernel lock.
class WaitQueue {
  public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    bool Empty() const { return head == nullptr; }

    WaitNode* head = nullptr;
    WaitNode* tail = nullptr;
};

enum class Wake { kNotified, kTimedOut };

// No deadline.
constexpr ce::clock::Nanos kNever = ce::clock::Nanos::max();
// The absolute clock time `timeout_ms` from now (kNever for INFINITE).
ce::clock::Nanos DeadlineAfter(DWORD timeout_ms);

// Blocks the calling thread, which holds `lock` (from LockKernel), until the queue is
// notified or the clock reaches `deadline`. `what` names the wait in deadlock reports.
Wake BlockOn(std::unique_lock<std::mutex>& lock, WaitQueue& queue, ce::clock::Nanos deadline,
             const char* what);
// BlockOn that, under virtual time, also returns (as kTimedOut) once the clock has moved on
// from the moment of the call and every platform thread has blocked again, before time
// moves any further. A model that works out what happened only when it is looked at learns
// so that some other thread has run, and can note what that thread left (memory it reads
// later) before the next moment comes. In real time it is BlockOn.
Wake BlockOnWatching(std::unique_lock<std::mutex>& lock, WaitQueue& queue,
                     ce::clock::Nanos deadline, const char* what);
// Wake the first waiter, or all; the kernel lock is held. NotifyOne returns false when
// nobody waited.
bool NotifyOne(WaitQueue& queue);
void NotifyAll(WaitQueue& queue);

// A lock for the state a service or a model shares between the threads that call it. A
// thread that finds it taken waits as a platform wait, so the clock and the scheduler see
// the wait: the holder may reach a scheduling point while it holds the lock (a model that
// signals an event, a timer read in a spin), and the waiter does not hold up every other
// platform thread meanwhile. Uncontended it costs what std::mutex costs. Never taken with
// the kernel lock held.
//
//   ce::kernel::HostMutex mutex_;
//   std::lock_guard guard(mutex_);
class HostMutex {
  public:
    HostMutex() = default;
    HostMutex(const HostMutex&) = delete;
    HostMutex& operator=(const HostMutex&) = delete;
    void lock() {
        if (!mutex_.try_lock()) LockContended();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock();

  private:
    void LockContended();
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
    WaitQueue queue_;  // kernel lock
};

// A thread that CreateThread started and that has not ended, for tests and reports: its
// id, the library and start routine it runs ("CellWatch.so+0x1a2b" when the routine is
// not exported) and its priority (0 most urgent to 255).
struct ThreadSummary {
    DWORD id = 0;
    std::string label;
    int priority = 0;
};
// Every such thread, in the order of creation.
std::vector<ThreadSummary> LiveThreads();

}  // namespace ce::kernel
