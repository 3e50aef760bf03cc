// System interrupts: a table from interrupt number to the event a driver bound it to.
//
// Each bound interrupt is armed or not. Raise signals an armed interrupt's event and
// disarms it; a raise while disarmed sets the held flag, and InterruptDone then signals
// the held interrupt at once (it stays disarmed) or, with nothing held, re-arms it. So a
// driver sees every interrupt that arrives while it is busy, but only one at a time.
// Events are signalled outside the table's lock, through SetEvent.
#include "ce/interrupts.h"
#include "ce/kobject.h"
#include "ce/trace.h"

#include <map>
#include <memory>
#include <mutex>

#include "ce/kernel.h"

namespace {

struct Binding {
    HANDLE event = nullptr;
    std::weak_ptr<ce::kernel::Object> object;  // tells a reused handle value apart
    bool armed = true;
    bool held = false;
    int done = 0;
    int delivered = 0;
};

struct Table {
    ce::kernel::HostMutex lock;
    std::map<DWORD, Binding> bindings;
};

Table& TheTable() {
    static auto* table = new Table;
    return *table;
}

// Only an event can be bound. The kernel's objects name their kind at the start of
// Describe() ("auto-reset event ...", "manual-reset event ..."); the name that follows
// is the creator's, so a mutex or thread whose name holds the word is no event.
bool IsEvent(const ce::kernel::Object& object) {
    const std::string kind = object.Describe();
    return kind.rfind("auto-reset event", 0) == 0 || kind.rfind("manual-reset event", 0) == 0;
}

// Signals the bound event if its handle still names the object it was bound to.
void Signal(HANDLE event, const std::weak_ptr<ce::kernel::Object>& bound) {
    auto object = bound.lock();
    if (object && ce::kernel::LookupHandle(event) == object) SetEvent(event);
}

// Runs `step` on the binding of `sys_intr` under the table's lock; when it says the
// interrupt is delivered now, counts the delivery and signals the event after the lock.
template <class Step>
void Update(DWORD sys_intr, Step step) {
    HANDLE event = nullptr;
    std::weak_ptr<ce::kernel::Object> object;
    {
        Table& t = TheTable();
        std::lock_guard guard(t.lock);
        auto it = t.bindings.find(sys_intr);
        if (it == t.bindings.end()) return;
        Binding& b = it->second;
        if (!step(b)) return;
        ++b.delivered;
        event = b.event;
        object = b.object;
    }
    Signal(event, object);
}

// What `get` reads from the binding of `sys_intr`, or `unbound` when there is none.
template <class T, class Get>
T Query(DWORD sys_intr, T unbound, Get get) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    auto it = t.bindings.find(sys_intr);
    return it == t.bindings.end() ? unbound : get(it->second);
}

}  // namespace

CE_EXPORT BOOL InterruptInitialize(DWORD sys_intr, HANDLE event, LPVOID data, DWORD size) {
    (void)data;  // the board's interrupts carry no data for the handler
    (void)size;
    auto object = event ? ce::kernel::LookupHandle(event) : nullptr;
    if (!object || !IsEvent(*object)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    if (t.bindings.count(sys_intr)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    Binding binding;
    binding.event = event;
    binding.object = object;
    t.bindings[sys_intr] = binding;
    return TRUE;
}

CE_EXPORT void InterruptDone(DWORD sys_intr) {
    ce::trace::Record(ce::trace::Kind::kInterruptDone, sys_intr);
    ce::kernel::SchedulingPoint();
    Update(sys_intr, [](Binding& b) {
        ++b.done;
        if (!b.held) {
            b.armed = true;
            return false;
        }
        b.held = false;  // delivered now; stays disarmed
        return true;
    });
}

CE_EXPORT void InterruptDisable(DWORD sys_intr) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.bindings.erase(sys_intr);
}

namespace ce::interrupts {

void Raise(DWORD sys_intr) {
    ce::trace::Record(ce::trace::Kind::kInterrupt, sys_intr);
    Update(sys_intr, [](Binding& b) {
        if (!b.armed) {
            b.held = true;
            return false;
        }
        b.armed = false;
        return true;
    });
}

int DoneCount(DWORD sys_intr) {
    return Query(sys_intr, 0, [](const Binding& b) { return b.done; });
}

int DeliveredCount(DWORD sys_intr) {
    return Query(sys_intr, 0, [](const Binding& b) { return b.delivered; });
}

bool IsBound(DWORD sys_intr) {
    return Query(sys_intr, false, [](const Binding&) { return true; });
}

bool IsHeld(DWORD sys_intr) {
    return Query(sys_intr, false, [](const Binding& b) { return b.held; });
}

void Reset() {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.bindings.clear();
}

}  // namespace ce::interrupts
