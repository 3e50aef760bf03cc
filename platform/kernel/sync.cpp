// Handles and the synchronisation objects: events, mutexes, critical sections, and the
// waits on them.
#include <deque>
#include <functional>
#include <new>
#include <thread>
#include <unordered_map>

#include "ce/kernel.h"
#include "ce/strings.h"
#include "kernel/faults_internal.h"
#include "kernel/kernel_internal.h"

namespace ce::kernel {
namespace {

// Pseudo-handle of the calling thread.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// ---- The handle table ------------------------------------------------------------------
//
// A handle names a slot of the table and the generation of the slot's present use, so a
// closed handle is not taken for a later one that reuses its slot. Lookups touch nothing
// but the slot's state word: one atomic add to hold the slot for a call and one to let it
// go. The table's lock serves insertion, removal and the reuse of slots only.

constexpr unsigned kIndexBits = 16;  // at most 65536 handles open at once
constexpr unsigned kGenerationBits = 13;
constexpr uint32_t kMaxSlots = uint32_t{1} << kIndexBits;
constexpr uint32_t kSlotsPerChunk = 256;
constexpr uintptr_t kHandleBase = 0x100;  // the first handle, as on the device: never null

// A slot's state word: calls in progress (low 16 bits), live (the handle is open),
// retiring (closed while calls were still in progress), and the generation.
constexpr uint32_t kCallsMask = 0xFFFF;
constexpr uint32_t kLive = uint32_t{1} << 16;
constexpr uint32_t kRetiring = uint32_t{1} << 17;
constexpr unsigned kGenerationShift = 18;
constexpr uint32_t kGenerationMask = (uint32_t{1} << kGenerationBits) - 1;

uint32_t GenerationOf(uint32_t state) {
    return (state >> kGenerationShift) & kGenerationMask;
}

struct Slot {
    std::atomic<uint32_t> state{0};
    // Set while the slot is not live and no call holds it; read by calls that hold it.
    Object* object = nullptr;
    std::shared_ptr<Object> owner;
    uint32_t index = 0;
};

struct Chunk {
    Slot slots[kSlotsPerChunk];
};

struct HandleTable {
    std::mutex lock;
    std::atomic<Chunk*> chunks[kMaxSlots / kSlotsPerChunk] = {};
    uint32_t slots_made = 0;
    // Oldest first, so a slot rests as long as possible before its next use.
    std::deque<uint32_t> free;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

HANDLE Encode(uint32_t index, uint32_t generation) {
    const uintptr_t number = (uintptr_t{generation} << kIndexBits) | index;
    return reinterpret_cast<HANDLE>(kHandleBase + (number << 2));
}

// The slot a handle names and the generation it was given for; null for a value that was
// never a handle of the table.
Slot* Decode(HANDLE handle, uint32_t* generation) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value < kHandleBase || ((value - kHandleBase) & 3) != 0) return nullptr;
    const uintptr_t number = (value - kHandleBase) >> 2;
    if (number >> (kIndexBits + kGenerationBits)) return nullptr;
    const uint32_t index = static_cast<uint32_t>(number) & (kMaxSlots - 1);
    *generation = static_cast<uint32_t>(number >> kIndexBits);
    Chunk* chunk = Handles().chunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
    return chunk ? &chunk->slots[index % kSlotsPerChunk] : nullptr;
}

// The last call of a closed handle has returned: the object goes and the slot serves again
// under the next generation. A lookup that arrives meanwhile makes the exchange fail, and
// its own release then finishes the work.
void Reclaim(Slot* slot, uint32_t state) {
    const uint32_t next = ((GenerationOf(state) + 1) & kGenerationMask) << kGenerationShift;
    if (!slot->state.compare_exchange_strong(state, next, std::memory_order_acq_rel)) return;
    std::shared_ptr<Object> gone;
    {
        HandleTable& t = Handles();
        std::lock_guard<std::mutex> guard(t.lock);
        gone = std::move(slot->owner);
        slot->object = nullptr;
        t.free.push_back(slot->index);
    }
}

void Release(Slot* slot) {
    const uint32_t state = slot->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((state & kRetiring) && (state & kCallsMask) == 0) Reclaim(slot, state);
}

// Holds the slot for a call when the handle is open; null otherwise.
Slot* Pin(HANDLE handle) {
    uint32_t generation = 0;
    Slot* slot = Decode(handle, &generation);
    if (!slot) return nullptr;
    const uint32_t state = slot->state.fetch_add(1, std::memory_order_acquire);
    if (!(state & kLive) || GenerationOf(state) != generation) {
        Release(slot);
        return nullptr;
    }
    return slot;
}

// Named events and mutexes share one namespace, names compared without case.
std::unordered_map<std::u16string, std::weak_ptr<Object>>& Names() {
    static auto* names = new std::unordered_map<std::u16string, std::weak_ptr<Object>>;
    return *names;
}

std::string NameText(const std::u16string& name) {
    return "\"" + ce::ToUtf8(name) + "\"";
}

class EventObject : public Waitable {
  public:
    EventObject(bool manual, bool initial, std::u16string n)
        : manual_reset(manual), signalled(initial), name(std::move(n)) {}
    std::string Describe() const override {
        return std::string(manual_reset ? "manual-reset" : "auto-reset") + " event " +
               (name.empty() ? std::string("(unnamed)") : NameText(name));
    }
    bool TryAcquire(ThreadRecord*) override {
        if (!signalled) return false;
        if (!manual_reset) signalled = false;
        return true;
    }
    void Set() {
        if (manual_reset) {
            signalled = true;
            NotifyAll(queue);
        } else if (!NotifyOne(queue)) {
            signalled = true;
        }
    }
    void Pulse() {
        if (manual_reset)
            NotifyAll(queue);
        else
            NotifyOne(queue);
        signalled = false;
    }
    const bool manual_reset;
    bool signalled;
    const std::u16string name;
};

class MutexObject : public Waitable {
  public:
    explicit MutexObject(std::u16string n) : name(std::move(n)) {}
    std::string Describe() const override {
        return "mutex " + (name.empty() ? std::string("(unnamed)") : NameText(name));
    }
    DWORD Holder() const override { return owner; }
    bool TryAcquire(ThreadRecord* t) override {
        if (owner != 0 && owner != t->id) return false;
        owner = t->id;
        ++count;
        return true;
    }
    void OnGrantedTo(ThreadRecord* t) override {
        owner = t->id;
        count = 1;
    }
    DWORD owner = 0;
    DWORD count = 0;
    const std::u16string name;
};

// A critical section is an owner word and an entry count. Entering a free section and
// leaving one nobody waits for are an atomic exchange on the word and nothing else; only a
// thread that finds the section taken goes through the kernel, marks the word contended
// and waits in the platform wait, where the virtual clock sees it. In real time the leaving
// owner of a contended section frees it and wakes the first waiter, which then takes it
// like any other thread: handing it over instead would make every thread that comes wait
// behind the sleeping ones, and readers of a section held for a short copy would convoy.
// Under virtual time the leaving owner hands the section to the first waiter, so that the
// order in which threads get it is the same on every run.

// The bit of the owner word that says threads wait.
constexpr DWORD kContended = 0x80000000u;

class CriticalSectionObject : public Object {
  public:
    std::string Describe() const override { return "critical section"; }
    DWORD Holder() const override { return word.load(std::memory_order_relaxed) & ~kContended; }
    // The owner's thread id, with kContended while threads wait; 0 when free.
    std::atomic<DWORD> word{0};
    DWORD count = 0;  // the owner's entries; touched by the owner only
    WaitQueue queue;  // kernel lock
};

// Tries a taken section a few times before waiting: most sections are held for a short
// copy, shorter than a trip through the kernel and back.
constexpr int kSpinsBeforeWaiting = 64;

// A scheduling point on a path that otherwise skips the kernel: taken only when the
// schedule may switch threads at points that do not block.
void PreemptivePoint() {
    if (!PreemptivePoints()) return;
    auto lock = LockKernel();
    Point(lock);
}

bool TryTake(CriticalSectionObject* cs, DWORD self) {
    DWORD expected = 0;
    if (cs->word.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        cs->count = 1;
        return true;
    }
    if ((expected & ~kContended) == self) {
        ++cs->count;
        return true;
    }
    return false;
}

void EnterContended(CriticalSectionObject* cs, DWORD self) {
    // Under turns the owner cannot run while this thread spins.
    for (int spin = Turns() ? kSpinsBeforeWaiting : 0; spin < kSpinsBeforeWaiting; ++spin) {
        CpuRelax();
        if (cs->word.load(std::memory_order_relaxed) == 0 && TryTake(cs, self)) return;
    }
    auto lock = LockKernel();
    for (;;) {
        DWORD word = cs->word.load(std::memory_order_relaxed);
        if (word == 0) {
            // Still contended when others wait: their turn comes at this owner's leave.
            const DWORD taken = self | (cs->queue.Empty() ? 0 : kContended);
            if (cs->word.compare_exchange_weak(word, taken, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
                cs->count = 1;
                return;
            }
            continue;
        }
        // Marked under the kernel lock: the owner's leave then finds the word changed and
        // takes the kernel lock to wake a waiter, after this thread stands in the queue.
        if (!(word & kContended) &&
            !cs->word.compare_exchange_weak(word, word | kContended, std::memory_order_relaxed))
            continue;
        Waiter w(Self());
        BlockWaiter(lock, w, {{&cs->queue, 0}}, kNever, "EnterCriticalSection", cs);
        // Handed over under virtual time: the leaving owner counted this entry.
        if ((cs->word.load(std::memory_order_relaxed) & ~kContended) == self) return;
    }
}

// Releases a mutex-like owner count; hands ownership to the first waiter when it drops
// to zero.
template <class T>
void ReleaseOwnership(T& object) {
    if (--object.count > 0) return;
    object.owner = 0;
    if (object.queue.head) {
        ThreadRecord* next = Grant(object.queue.head);
        object.owner = next->id;
        object.count = 1;
    }
}

std::shared_ptr<Waitable> LookupWaitable(HANDLE handle) {
    if (handle == kCurrentThread) {
        auto lock = LockKernel();
        return ObjectOf(Self());
    }
    return Lookup<Waitable>(handle);
}

template <class T>
HANDLE CreateNamed(LPCWSTR name, const std::function<std::shared_ptr<T>()>& make) {
    if (!name || !*name) {
        SetLastError(ERROR_SUCCESS);
        return InsertHandle(make());
    }
    std::u16string key = ce::FoldCase(name);
    std::shared_ptr<Object> existing;
    {
        auto lock = LockKernel();
        auto it = Names().find(key);
        if (it != Names().end()) existing = it->second.lock();
        if (!existing) {
            auto created = make();
            Names()[key] = created;
            existing = created;
            lock.unlock();
            HANDLE h = InsertHandle(existing);
            SetLastError(ERROR_SUCCESS);
            return h;
        }
    }
    if (!std::dynamic_pointer_cast<T>(existing)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE h = InsertHandle(existing);
    SetLastError(ERROR_ALREADY_EXISTS);
    return h;
}

}  // namespace

PinnedHandle::PinnedHandle(HANDLE handle) {
    Slot* slot = Pin(handle);
    slot_ = slot;
    object_ = slot ? slot->object : nullptr;
}

PinnedHandle::~PinnedHandle() {
    if (slot_) Release(static_cast<Slot*>(slot_));
}

HANDLE InsertHandle(std::shared_ptr<Object> object) {
    if (!object) return nullptr;
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    uint32_t index = 0;
    if (!t.free.empty()) {
        index = t.free.front();
        t.free.pop_front();
    } else if (t.slots_made < kMaxSlots) {
        index = t.slots_made++;
        auto& chunk = t.chunks[index / kSlotsPerChunk];
        if (!chunk.load(std::memory_order_relaxed)) {
            auto* fresh = new (std::nothrow) Chunk;
            if (!fresh) {
                --t.slots_made;
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            for (uint32_t i = 0; i < kSlotsPerChunk; ++i) fresh->slots[i].index = index + i;
            chunk.store(fresh, std::memory_order_release);
        }
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // every handle of the table is open
        return nullptr;
    }
    Slot& slot = t.chunks[index / kSlotsPerChunk]
                     .load(std::memory_order_relaxed)
                     ->slots[index % kSlotsPerChunk];
    slot.object = object.get();
    slot.owner = std::move(object);
    // Lookups of stale handles may be counted in the word at this moment; they stay.
    uint32_t state = slot.state.load(std::memory_order_relaxed);
    while (!slot.state.compare_exchange_weak(state, state | kLive, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
    return Encode(index, GenerationOf(state));
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    Slot* slot = Pin(handle);
    if (!slot) return nullptr;
    std::shared_ptr<Object> object = slot->owner;
    Release(slot);
    return object;
}

std::shared_ptr<Object> RemoveHandle(HANDLE handle) {
    uint32_t generation = 0;
    Slot* slot = Decode(handle, &generation);
    if (!slot) return nullptr;
    std::shared_ptr<Object> object;
    uint32_t state = 0;
    {
        std::lock_guard<std::mutex> guard(Handles().lock);
        state = slot->state.load(std::memory_order_acquire);
        do {
            if (!(state & kLive) || GenerationOf(state) != generation) return nullptr;
        } while (!slot->state.compare_exchange_weak(state, (state & ~kLive) | kRetiring,
                                                    std::memory_order_acq_rel));
        object = slot->owner;
    }
    state = (state & ~kLive) | kRetiring;
    if ((state & kCallsMask) == 0) Reclaim(slot, state);
    return object;
}

MutexHolder NamedMutexHolder(const char16_t* name) {
    MutexHolder holder;
    auto lock = LockKernel();
    auto it = Names().find(ce::FoldCase(name));
    if (it == Names().end()) return holder;
    auto mutex = std::dynamic_pointer_cast<MutexObject>(it->second.lock());
    if (!mutex || mutex->owner == 0) return holder;
    holder.owner = mutex->owner;
    const ThreadRecord* t = RegisteredThread(mutex->owner);
    if (!t) {
        holder.ended = true;
        return holder;
    }
    holder.owner_name = t->name;
    if (t->blocked) holder.waits_in = t->call ? t->call : "a wait";
    return holder;
}

DWORD CriticalSectionOwner(const CRITICAL_SECTION* section) {
    const auto* cs = static_cast<const CriticalSectionObject*>(section->kernel_object);
    return cs ? cs->word.load(std::memory_order_acquire) & ~kContended : 0;
}

}  // namespace ce::kernel

using namespace ce::kernel;

CE_EXPORT BOOL CloseHandle(HANDLE handle) {
    if (handle == kCurrentThread) return TRUE;
    auto object = RemoveHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->OnClose();
}

// ---- Events ---------------------------------------------------------------------------

CE_EXPORT HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state,
                              LPCWSTR name) {
    if (ce::faults::ShouldFailEventCreation()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::u16string own = name ? std::u16string(name) : std::u16string();
    return CreateNamed<EventObject>(name, [&] {
        return std::make_shared<EventObject>(manual_reset != 0, initial_state != 0, own);
    });
}

CE_EXPORT HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<Object> existing;
    {
        auto lock = LockKernel();
        auto it = Names().find(ce::FoldCase(name));
        if (it != Names().end()) existing = it->second.lock();
    }
    if (!existing || !std::dynamic_pointer_cast<EventObject>(existing)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return InsertHandle(existing);
}

CE_EXPORT BOOL EventModify(HANDLE event, DWORD function) {
    auto e = Lookup<EventObject>(event);
    if (!e || function < EVENT_PULSE || function > EVENT_SET) {
        SetLastError(e ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto lock = LockKernel();
    switch (function) {
        case EVENT_PULSE:
            e->Pulse();
            break;
        case EVENT_RESET:
            e->signalled = false;
            break;
        case EVENT_SET:
            e->Set();
            break;
    }
    Point(lock);
    return TRUE;
}

CE_EXPORT BOOL SetEvent(HANDLE event) {
    return EventModify(event, EVENT_SET);
}
CE_EXPORT BOOL ResetEvent(HANDLE event) {
    return EventModify(event, EVENT_RESET);
}
CE_EXPORT BOOL PulseEvent(HANDLE event) {
    return EventModify(event, EVENT_PULSE);
}

// ---- Mutexes --------------------------------------------------------------------------

CE_EXPORT HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
    std::u16string own = name ? std::u16string(name) : std::u16string();
    HANDLE h = CreateNamed<MutexObject>(name, [&] { return std::make_shared<MutexObject>(own); });
    if (h && initial_owner && GetLastError() != ERROR_ALREADY_EXISTS) {
        auto m = Lookup<MutexObject>(h);
        auto lock = LockKernel();
        m->TryAcquire(Self());
    }
    return h;
}

CE_EXPORT BOOL ReleaseMutex(HANDLE mutex) {
    auto m = Lookup<MutexObject>(mutex);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto lock = LockKernel();
    if (m->owner != Self()->id) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    ReleaseOwnership(*m);
    Point(lock);
    return TRUE;
}

// ---- Critical sections ----------------------------------------------------------------

CE_EXPORT void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (section) section->kernel_object = new CriticalSectionObject;
}

CE_EXPORT void EnterCriticalSection(LPCRITICAL_SECTION section) {
    auto* cs = static_cast<CriticalSectionObject*>(section->kernel_object);
    const DWORD self = SelfId();
    PreemptivePoint();
    if (!TryTake(cs, self)) EnterContended(cs, self);
}

CE_EXPORT BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    auto* cs = static_cast<CriticalSectionObject*>(section->kernel_object);
    PreemptivePoint();
    return TryTake(cs, SelfId()) ? TRUE : FALSE;
}

CE_EXPORT void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    auto* cs = static_cast<CriticalSectionObject*>(section->kernel_object);
    const DWORD self = SelfId();
    if ((cs->word.load(std::memory_order_relaxed) & ~kContended) != self || cs->count == 0)
        return;  // not ours: nothing to leave
    if (--cs->count > 0) return;
    DWORD expected = self;
    if (cs->word.compare_exchange_strong(expected, 0, std::memory_order_release,
                                         std::memory_order_relaxed)) {
        PreemptivePoint();
        return;
    }
    if (ce::clock::IsVirtual()) {
        // Threads wait: the first one becomes the owner.
        auto lock = LockKernel();
        if (!cs->queue.head) {
            cs->word.store(0, std::memory_order_release);
        } else {
            ThreadRecord* next = Grant(cs->queue.head);
            cs->count = 1;
            cs->word.store(next->id | (cs->queue.Empty() ? 0 : kContended),
                           std::memory_order_release);
        }
        Point(lock);
        return;
    }
    // Threads wait: the section is free again, and the first waiter tries for it.
    cs->word.store(0, std::memory_order_release);
    auto lock = LockKernel();
    if (cs->queue.head) Grant(cs->queue.head);
}

CE_EXPORT void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (!section || !section->kernel_object) return;
    delete static_cast<CriticalSectionObject*>(section->kernel_object);
    section->kernel_object = nullptr;
}

// ---- Waits ----------------------------------------------------------------------------

CE_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                       DWORD timeout_ms) {
    if (count == 0 || count > 64 || !handles || wait_all) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (ce::faults::ShouldFailWait()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto o = LookupWaitable(handles[i]);
        if (!o) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(o));
    }
    const Nanos deadline = DeadlineAfter(timeout_ms);
    auto lock = LockKernel();
    ThreadRecord* self = Self();
    if (PreemptivePoints()) Point(lock);
    for (DWORD i = 0; i < count; ++i)
        if (objects[i]->TryAcquire(self)) return WAIT_OBJECT_0 + i;
    if (timeout_ms == 0) return WAIT_TIMEOUT;
    Waiter w(self);
    QueueList where;
    for (DWORD i = 0; i < count; ++i) where.emplace_back(&objects[i]->queue, static_cast<int>(i));
    const char* call = count == 1 ? "WaitForSingleObject" : "WaitForMultipleObjects";
    if (BlockWaiter(lock, w, where, deadline, call, objects[0].get()) == Wake::kTimedOut)
        return WAIT_TIMEOUT;
    objects[w.granted_index]->OnGrantedTo(self);
    return WAIT_OBJECT_0 + static_cast<DWORD>(w.granted_index);
}

CE_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    return WaitForMultipleObjects(1, &handle, FALSE, timeout_ms);
}

CE_EXPORT void Sleep(DWORD ms) {
    if (ms == 0 && !Turns()) {
        std::this_thread::yield();
        return;
    }
    // Under turns Sleep(0) is a wait that ends at once: every thread that is ready runs
    // first.
    const Nanos deadline = DeadlineAfter(ms);
    auto lock = LockKernel();
    Waiter w(Self());
    BlockWaiter(lock, w, {}, deadline, "Sleep", nullptr);
}

// ---- Interlocked calls ------------------------------------------------------------------
// Each is a scheduling point before it acts, so that a schedule can run another thread
// between a thread's read of shared state and its interlocked change of it.

CE_EXPORT LONG InterlockedIncrement(LONG volatile* addend) {
    PreemptivePoint();
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

CE_EXPORT LONG InterlockedDecrement(LONG volatile* addend) {
    PreemptivePoint();
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

CE_EXPORT LONG InterlockedExchange(LONG volatile* target, LONG value) {
    PreemptivePoint();
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

CE_EXPORT LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    PreemptivePoint();
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

CE_EXPORT LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange,
                                          LONG comperand) {
    PreemptivePoint();
    __atomic_compare_exchange_n(destination, &comperand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comperand;
}

CE_EXPORT PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    PreemptivePoint();
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

CE_EXPORT PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange,
                                                  PVOID comperand) {
    PreemptivePoint();
    __atomic_compare_exchange_n(destination, &comperand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comperand;
}
