// The window table: handles are numbers from kFirstHandle in steps of kHandleStep, each the
// index of its window's record; the desktop and the other program are the first two. Every
// change to the table or a window is counted and told to the automation's listeners.
#include "window/window_table.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "ce_automation/window_automation.h"

namespace ce::window {
namespace {

// A handle and its table index convert both ways: handle = kFirstHandle + index * kHandleStep. The
// desktop is 0x10000, the other program 0x10004 and the first window added later 0x10008, which
// goes back to (0x10008 - 0x10000) / 4 = 2. TheState, AddLocked, FindLocked and RemoveLocked each
// do this sum themselves, so a change to the mapping has to reach all four.
constexpr uintptr_t kFirstHandle = 0x10000;
constexpr uintptr_t kHandleStep = 4;

// Listeners of the automation, with their own lock so that a listener may read the
// window table.
struct Listeners {
    ce::kernel::HostMutex mutex;
    std::vector<std::pair<int, std::function<void()>>> list;
    int next = 1;
    // Atomic because Generation reads it and Changed raises it without taking the mutex.
    std::atomic<uint64_t> generation{0};
};
Listeners& TheListeners() {
    // Allocated once and not freed, so that a Changed call made while a thread or the program is
    // ending still finds it.
    static auto* listeners = new Listeners;
    return *listeners;
}

}  // namespace

State& TheState() {
    static State* state = [] {
        auto* s = new State;
        auto add = [s](Kind kind, const char16_t* class_name) {
            auto w = std::make_shared<Window>();
            w->kind = kind;
            w->class_name = class_name;
            w->visible = true;
            // Computed here rather than through AddLocked, which would enter TheState again while
            // its static is still being initialised.
            w->hwnd = reinterpret_cast<HWND>(kFirstHandle + s->table.size() * kHandleStep);
            s->table.push_back(w);
            return w->hwnd;
        };
        s->desktop = add(Kind::kDesktop, u"Desktop");
        s->other_program = add(Kind::kOtherProgram, u"OtherProgram");
        return s;
    }();
    return *state;
}

std::shared_ptr<Window> FindLocked(HWND hwnd) {
    const auto value = reinterpret_cast<uintptr_t>(hwnd);
    // The subtraction is unsigned, so values below the first handle, null among them, are refused
    // before it could wrap.
    if (value < kFirstHandle || (value - kFirstHandle) % kHandleStep != 0) return nullptr;
    const size_t index = (value - kFirstHandle) / kHandleStep;
    auto& table = TheState().table;
    if (index >= table.size() || !table[index] || table[index]->destroyed) return nullptr;
    return table[index];
}

std::shared_ptr<Window> Find(HWND hwnd) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    return FindLocked(hwnd);
}

HWND AddLocked(std::shared_ptr<Window> window) {
    auto& table = TheState().table;
    window->hwnd = reinterpret_cast<HWND>(kFirstHandle + table.size() * kHandleStep);
    table.push_back(std::move(window));
    return table.back()->hwnd;
}

void RemoveLocked(HWND hwnd) {
    const auto value = reinterpret_cast<uintptr_t>(hwnd);
    if (value < kFirstHandle || (value - kFirstHandle) % kHandleStep != 0) return;
    const size_t index = (value - kFirstHandle) / kHandleStep;
    auto& table = TheState().table;
    // The slot is emptied, not erased: erasing would shift later windows to indexes that their
    // handles do not match. A handle is therefore not given out twice.
    if (index < table.size()) table[index] = nullptr;
}

bool IsTopLevel(Kind kind) {
    return kind == Kind::kDialog || kind == Kind::kMessageBox;
}

HWND TopLevelOf(HWND hwnd) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto w = FindLocked(hwnd);
    if (!w) return nullptr;
    return w->parent ? w->parent : w->hwnd;
}

std::u16string TextOf(HWND hwnd) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto w = FindLocked(hwnd);
    return w ? w->text : std::u16string();
}

void Changed() {
    Listeners& l = TheListeners();
    l.generation.fetch_add(1);
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard guard(l.mutex);
        // The callbacks are copied here and run after the lock is released, so that a listener may
        // subscribe or unsubscribe from within its call. One removed after the copy is still
        // called in this round.
        for (const auto& entry : l.list) calls.push_back(entry.second);
    }
    for (const auto& call : calls) call();
}

}  // namespace ce::window

using ce::window::Listeners;
using ce::window::TheListeners;

namespace ce::automation {

uint64_t Generation() {
    return TheListeners().generation.load();
}

int Subscribe(std::function<void()> listener) {
    Listeners& l = TheListeners();
    std::lock_guard guard(l.mutex);
    const int token = l.next++;
    l.list.emplace_back(token, std::move(listener));
    return token;
}

void Unsubscribe(int token) {
    Listeners& l = TheListeners();
    std::lock_guard guard(l.mutex);
    l.list.erase(std::remove_if(l.list.begin(), l.list.end(),
                                [token](const auto& entry) { return entry.first == token; }),
                 l.list.end());
}

}  // namespace ce::automation
