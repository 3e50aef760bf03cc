// The window system's one table of windows: the record of each window (its kind, place,
// text and the state of its kind of control), the screen around them, and the lookup of a
// handle. The window, control, dialog and automation code all work on these records under
// the window lock (State::mutex).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ce/kobject.h"
#include "ce/window.h"

namespace ce::window {

enum class Kind { kDesktop, kOtherProgram, kDialog, kMessageBox, kButton, kEdit, kStatic, kUpDown };

struct Window {
    HWND hwnd = nullptr;
    Kind kind = Kind::kStatic;
    std::u16string class_name;
    DWORD style = 0;
    DWORD ex_style = 0;
    int id = 0;
    HWND parent = nullptr;  // a control's dialog
    HWND owner = nullptr;   // a top-level window's owner
    DWORD thread_id = 0;    // 0: no thread handles its messages
    RECT rect{};            // top-level: on the screen; control: in the parent's client area
    RECT dialog_units{};
    std::u16string text;
    bool enabled = true;
    bool visible = false;
    bool topmost = false;
    bool destroyed = false;
    // Buttons.
    int check = 0;
    bool pressed = false;
    // Edit fields.
    size_t sel_start = 0;
    size_t sel_end = 0;
    size_t limit = 30000;
    // Up-down controls.
    int lower = 100;  // the control's default range runs from 100 down to 0
    int upper = 0;
    int pos = 0;
    HWND buddy = nullptr;
    std::vector<UDACCEL> accel{{0, 1}};
    // Dialogs and message boxes.
    DLGPROC proc = nullptr;
    bool ended = false;
    INT_PTR result = 0;
    HWND focus = nullptr;
    int base_x = 8;
    int base_y = 16;
    RECT client{};  // on the screen
    std::vector<HWND> children;
    UINT box_type = 0;
    std::u16string message;
};

struct State {
    ce::kernel::HostMutex mutex;
    std::vector<std::shared_ptr<Window>> table;  // indexed by handle number
    std::vector<HWND> z_order;                   // top-level windows, front first
    HWND desktop = nullptr;
    HWND other_program = nullptr;
    HWND foreground = nullptr;
    int screen_width = 240;
    int screen_height = 320;
};
State& TheState();

// The window a handle names, or null (window lock held).
std::shared_ptr<Window> FindLocked(HWND hwnd);
// The first control of `parent` for which `match(control)` holds, or null (window lock
// held).
template <class Match>
std::shared_ptr<Window> FirstChildLocked(const Window& parent, Match match) {
    for (HWND child : parent.children)
        if (auto c = FindLocked(child); c && match(*c)) return c;
    return nullptr;
}
// Takes the window lock.
std::shared_ptr<Window> Find(HWND hwnd);
// Adds a window (window lock held); returns its handle.
HWND AddLocked(std::shared_ptr<Window> window);
// Takes a destroyed window out of the table, so that its handle names nothing any more
// (window lock held).
void RemoveLocked(HWND hwnd);

// A dialog or a message box.
bool IsTopLevel(Kind kind);
// The top-level window of a window (itself, or a control's dialog); null for no window
// (takes the window lock).
HWND TopLevelOf(HWND hwnd);
// A window's text (takes the window lock).
std::u16string TextOf(HWND hwnd);
// Counts the change and tells the listeners; no lock held.
void Changed();

}  // namespace ce::window
