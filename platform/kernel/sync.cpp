// Handles and the synchronisation objects: events, mutexes, critical sections, and the
// waits on them.
#include <functional>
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

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
    uintptr_t next = 0x100;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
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

class CriticalSectionObject : public Object {
  public:
    std::string Describe() const override { return "critical section"; }
    DWORD owner = 0;
    DWORD count = 0;
    WaitQueue queue;
};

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

HANDLE InsertHandle(std::shared_ptr<Object> object) {
    if (!object) return nullptr;
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<Object> RemoveHandle(HANDLE handle) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    auto object = std::move(it->second);
    t.objects.erase(it);
    return object;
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
    return TRUE;
}

// ---- Critical sections ----------------------------------------------------------------

CE_EXPORT void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (section) section->kernel_object = new CriticalSectionObject;
}

CE_EXPORT void EnterCriticalSection(LPCRITICAL_SECTION section) {
    auto* cs = static_cast<CriticalSectionObject*>(section->kernel_object);
    auto lock = LockKernel();
    ThreadRecord* self = Self();
    if (cs->owner == 0 || cs->owner == self->id) {
        cs->owner = self->id;
        ++cs->count;
        return;
    }
    // Ownership is handed over by the leaving thread.
    Waiter w(self);
    BlockWaiter(lock, w, {{&cs->queue, 0}}, kNever, "EnterCriticalSection", cs);
}

CE_EXPORT BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    auto* cs = static_cast<CriticalSectionObject*>(section->kernel_object);
    auto lock = LockKernel();
    ThreadRecord* self = Self();
    if (cs->owner != 0 && cs->owner != self->id) return FALSE;
    cs->owner = self->id;
    ++cs->count;
    return TRUE;
}

CE_EXPORT void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    auto* cs = static_cast<CriticalSectionObject*>(section->kernel_object);
    auto lock = LockKernel();
    if (cs->owner != Self()->id || cs->count == 0) return;  // not ours: nothing to leave
    ReleaseOwnership(*cs);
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
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    const Nanos deadline = DeadlineAfter(ms);
    auto lock = LockKernel();
    Waiter w(Self());
    BlockWaiter(lock, w, {}, deadline, "Sleep", nullptr);
}
