// System interrupts: a table from interrupt number to the event a driver bound it to.
//
// Each bound interrupt is armed or not. Raise signals an armed interrupt's event and
// disarms it; a raise while disarmed sets the held flag, and InterruptDone then signals
// the held interrupt at once (it stays disarmed) or, with nothing held, re-arms it. So a
// driver sees every interrupt that arrives while it is busy, but only one at a time.
// Events are signalled outside the table's lock, through SetEvent.
#include "ce/interrupts.h"

#include <map>
#include <memory>
#include <mutex>

#include "ce/kernel.h"
#include "ce/kobject.h"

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
    std::mutex lock;
    std::map<DWORD, Binding> bindings;
};

Table& TheTable() {
    static auto* table = new Table;
    return *table;
}

// Signals the bound event if its handle still names the object it was bound to.
void Signal(HANDLE event, const std::weak_ptr<ce::kernel::Object>& bound) {
    auto object = bound.lock();
    if (object && ce::kernel::LookupHandle(event) == object) SetEvent(event);
}

}  // namespace

CE_EXPORT BOOL InterruptInitialize(DWORD sys_intr, HANDLE event, LPVOID data, DWORD size) {
    (void)data;  // the board's interrupts carry no data for the handler
    (void)size;
    // Only an event can be bound; the kernel's objects name their kind in Describe().
    auto object = event ? ce::kernel::LookupHandle(event) : nullptr;
    if (!object || object->Describe().find("event") == std::string::npos) {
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
    HANDLE event = nullptr;
    std::weak_ptr<ce::kernel::Object> object;
    {
        Table& t = TheTable();
        std::lock_guard guard(t.lock);
        auto it = t.bindings.find(sys_intr);
        if (it == t.bindings.end()) return;
        Binding& b = it->second;
        ++b.done;
        if (!b.held) {
            b.armed = true;
            return;
        }
        b.held = false;
        ++b.delivered;
        event = b.event;
        object = b.object;
    }
    Signal(event, object);
}

CE_EXPORT void InterruptDisable(DWORD sys_intr) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.bindings.erase(sys_intr);
}

namespace ce::interrupts {

void Raise(DWORD sys_intr) {
    HANDLE event = nullptr;
    std::weak_ptr<ce::kernel::Object> object;
    {
        Table& t = TheTable();
        std::lock_guard guard(t.lock);
        auto it = t.bindings.find(sys_intr);
        if (it == t.bindings.end()) return;
        Binding& b = it->second;
        if (!b.armed) {
            b.held = true;
            return;
        }
        b.armed = false;
        ++b.delivered;
        event = b.event;
        object = b.object;
    }
    Signal(event, object);
}

int DoneCount(DWORD sys_intr) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    auto it = t.bindings.find(sys_intr);
    return it == t.bindings.end() ? 0 : it->second.done;
}

int DeliveredCount(DWORD sys_intr) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    auto it = t.bindings.find(sys_intr);
    return it == t.bindings.end() ? 0 : it->second.delivered;
}

bool IsBound(DWORD sys_intr) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    return t.bindings.count(sys_intr) != 0;
}

bool IsHeld(DWORD sys_intr) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    auto it = t.bindings.find(sys_intr);
    return it != t.bindings.end() && it->second.held;
}

void Reset() {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    t.bindings.clear();
}

}  // namespace ce::interrupts
