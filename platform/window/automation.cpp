// The automation interface: snapshots of the visible dialogs, and input queued for the
// dialog's thread as the messages a screen and keyboard would send.
#include <algorithm>

#include "ce/kernel.h"
#include "ce_automation/window_automation.h"
#include "window/window_internal.h"

namespace ce::automation {
namespace {

using ce::window::Find;
using ce::window::FindLocked;
using ce::window::Kind;
using ce::window::State;
using ce::window::TheState;
using ce::window::Window;

std::string KindName(const Window& c) {
    switch (c.kind) {
        case Kind::kButton:
            // The button type is a value in the low style bits, not a set of flags, so it is
            // masked out and compared whole. Types without a case of their own count as push
            // buttons.
            switch (c.style & BS_TYPEMASK) {
                case BS_DEFPUSHBUTTON:
                    return "default push button";
                case BS_CHECKBOX:
                case BS_AUTOCHECKBOX:
                case BS_3STATE:
                case BS_AUTO3STATE:
                    return "check box";
                case BS_RADIOBUTTON:
                case BS_AUTORADIOBUTTON:
                    return "radio button";
                case BS_GROUPBOX:
                    return "group box";
                default:
                    return "push button";
            }
        case Kind::kEdit:
            return "edit";
        case Kind::kUpDown:
            return "up-down";
        default:
            return "static";
    }
}

// Runs with the state mutex held by the caller, as the Locked lookups need. The values are copied
// into the result, so a snapshot stays readable once the mutex is released, though the dialog may
// have changed by then.
DialogInfo Describe(const State& s, const Window& d) {
    DialogInfo info;
    info.window = d.hwnd;
    info.thread_id = d.thread_id;
    info.message_box = d.kind == Kind::kMessageBox;
    info.title = d.text;
    info.message = d.message;
    info.enabled = d.enabled;
    info.active = s.foreground == d.hwnd;
    info.topmost = d.topmost;
    info.screen = d.rect;
    info.client = d.client;
    info.base_x = d.base_x;
    info.base_y = d.base_y;
    for (HWND child : d.children) {
        auto c = FindLocked(child);
        // A child handle that no longer resolves is left out of the snapshot, not reported as an
        // error.
        if (!c) continue;
        ControlInfo ci;
        ci.window = c->hwnd;
        // An id whose low 16 bits are all ones is reported as -1: 65535 becomes -1, while 1001
        // stays 1001. Resolve compares the same 16 bits, so a caller can pass either form back.
        ci.id = static_cast<int>(static_cast<int16_t>(c->id)) == -1 ? -1 : c->id;
        ci.class_name = c->class_name;
        ci.kind = KindName(*c);
        ci.style = c->style;
        ci.text = c->text;
        ci.checked = c->check != 0;
        ci.enabled = c->enabled;
        ci.visible = c->visible;
        ci.focused = d.focus == child;
        ci.dialog_units = c->dialog_units;
        ci.pixels = c->rect;
        ci.screen = ce::window::ScreenRectLocked(*c);
        if (c->kind == Kind::kUpDown) {
            ci.range_min = c->lower;
            ci.range_max = c->upper;
            ci.position = c->pos;
            // When the buddy cannot be found, buddy_id keeps its default.
            if (auto buddy = FindLocked(c->buddy)) ci.buddy_id = buddy->id;
            ci.acceleration = c->accel;
        }
        info.controls.push_back(std::move(ci));
    }
    return info;
}

// Accepts null, so the result of a lookup can be passed in unchecked.
bool Listed(const Window* w) {
    return w && !w->destroyed && ce::window::IsTopLevel(w->kind) && w->visible;
}

// The visible dialog and, when asked for, one of its controls; what input can reach.
struct Target {
    // Stays kOk unless a check in Resolve fails; callers test it before they use the other fields.
    Result result = Result::kOk;
    HWND control = nullptr;
    DWORD thread_id = 0;
    // Shared ownership keeps the control's record alive after Resolve has released the mutex, even
    // if the window goes away meanwhile.
    std::shared_ptr<Window> control_state;
};

// Checks go from the outside in, and the first failure decides the result: dialog listed, dialog
// enabled, control present, control enabled. Without need_control the id is ignored and the
// control fields stay empty.
Target Resolve(HWND dialog, int control_id, bool need_control) {
    Target t;
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto d = FindLocked(dialog);
    if (!Listed(d.get())) {
        t.result = Result::kNoDialog;
        return t;
    }
    t.thread_id = d->thread_id;
    // A disabled dialog refuses everything that comes through here, including keys and Close.
    if (!d->enabled) {
        t.result = Result::kDisabled;
        return t;
    }
    if (!need_control) return t;
    auto c = FirstChildLocked(*d, [control_id](const Window& c) {
        return static_cast<WORD>(c.id) == static_cast<WORD>(control_id);
    });
    if (!c) {
        t.result = Result::kNoControl;
        return t;
    }
    t.control = c->hwnd;
    t.control_state = c;
    if (!c->enabled) t.result = Result::kDisabled;
    return t;
}

// Posts the messages in order and waits until the dialog's thread has handled them.
Result Send(const Target& t, const std::vector<ce::window::Posted>& messages) {
    // Sequence number of the newest message posted. Waiting for that one is enough, since the
    // messages go out in order.
    uint64_t last = 0;
    for (const auto& m : messages) {
        const uint64_t seq = ce::window::PostTo(m.hwnd, m.message, m.wParam, m.lParam);
        // Zero means the message was not posted. The rest are dropped, and those already posted
        // are neither withdrawn nor waited for.
        if (seq == 0) return Result::kNoDialog;
        last = seq;
    }
    ce::window::Settle(t.thread_id, last);
    return Result::kOk;
}

// Mouse messages carry positions relative to the control's own corner, so this is half the width
// and height, without the rectangle's origin. A control from (10, 20) to (70, 40) gives x 30, y
// 10.
LPARAM Centre(const Window& c) {
    return MAKELPARAM(static_cast<WORD>((c.rect.right - c.rect.left) / 2),
                      static_cast<WORD>((c.rect.bottom - c.rect.top) / 2));
}

WPARAM VirtualKey(Key key) {
    switch (key) {
        case Key::kEnter:
            return VK_RETURN;
        case Key::kEscape:
            return VK_ESCAPE;
        case Key::kTab:
            return VK_TAB;
        case Key::kUp:
            return VK_UP;
        case Key::kDown:
            return VK_DOWN;
        case Key::kLeft:
            return VK_LEFT;
        case Key::kRight:
            return VK_RIGHT;
        default:
            return VK_SPACE;
    }
}

}  // namespace

const char* Describe(Result result) {
    switch (result) {
        case Result::kOk:
            return "done";
        case Result::kNoDialog:
            return "no such dialog on the screen";
        case Result::kNoControl:
            return "the dialog has no control with that id";
        case Result::kDisabled:
            return "the control is disabled (or the dialog waits for its message box)";
        case Result::kWrongControl:
            return "that control does not take this input";
        case Result::kRefused:
            return "the field takes digits only";
    }
    // Reached only by a value outside the cases above.
    return "?";
}

std::vector<DialogInfo> Dialogs() {
    std::vector<DialogInfo> out;
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto fg = FindLocked(s.foreground);
    if (Listed(fg.get())) out.push_back(Describe(s, *fg));
    for (HWND hwnd : s.z_order) {
        // The foreground dialog already leads the list; skipping it here keeps it from appearing
        // twice. The others follow in z_order sequence.
        if (hwnd == s.foreground) continue;
        auto w = FindLocked(hwnd);
        if (Listed(w.get())) out.push_back(Describe(s, *w));
    }
    return out;
}

std::optional<DialogInfo> Dialog(HWND window) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto w = FindLocked(window);
    if (!Listed(w.get())) return std::nullopt;
    return Describe(s, *w);
}

std::optional<DialogInfo> FrontMessageBox() {
    // Dialogs puts the foreground first, so a foreground message box wins over others. The
    // temporary list lives until the loop ends, so an element can be moved out of it.
    for (DialogInfo& d : Dialogs())
        if (d.message_box) return std::move(d);
    return std::nullopt;
}

HWND Foreground() {
    return GetForegroundWindow();
}

Result Click(HWND dialog, int control_id) {
    Target t = Resolve(dialog, control_id, true);
    if (t.result != Result::kOk) return t.result;
    // Up-down controls take their input through HoldArrow.
    if (t.control_state->kind == Kind::kUpDown) return Result::kWrongControl;
    const LPARAM at = Centre(*t.control_state);
    return Send(t, {{t.control, WM_LBUTTONDOWN, 0, at, 0}, {t.control, WM_LBUTTONUP, 0, at, 0}});
}

Result TypeText(HWND dialog, int control_id, const std::u16string& text) {
    Target t = Resolve(dialog, control_id, true);
    if (t.result != Result::kOk) return t.result;
    if (t.control_state->kind != Kind::kEdit) return Result::kWrongControl;
    // The whole text is checked before anything is posted, so a refusal such as "12a" leaves the
    // field untouched.
    if (t.control_state->style & ES_NUMBER)
        for (char16_t c : text)
            if (c < u'0' || c > u'9') return Result::kRefused;
    // Selecting from 0 to -1 marks the entire old text, so the first character typed replaces it.
    std::vector<ce::window::Posted> messages{
        {t.control, WM_LBUTTONDOWN, 0, Centre(*t.control_state), 0},
        {t.control, WM_LBUTTONUP, 0, Centre(*t.control_state), 0},
        {t.control, EM_SETSEL, 0, -1, 0}};
    // With no character to replace the selection, a backspace deletes it and empties the field.
    if (text.empty()) messages.push_back({t.control, WM_CHAR, VK_BACK, 0, 0});
    // One message per UTF-16 unit; a surrogate pair goes out as two.
    for (char16_t c : text) messages.push_back({t.control, WM_CHAR, c, 0, 0});
    return Send(t, messages);
}

Result PressKey(HWND dialog, Key key) {
    Target t = Resolve(dialog, 0, false);
    if (t.result != Result::kOk) return t.result;
    HWND target = dialog;
    // The key goes to the control with the focus if that window still exists, otherwise to the
    // dialog itself.
    if (auto d = Find(dialog); d && d->focus && Find(d->focus)) target = d->focus;
    return Send(t, {{target, WM_KEYDOWN, VirtualKey(key), 0, 0}});
}

Result HoldArrow(HWND dialog, int updown_id, bool up, DWORD held_ms) {
    Target t = Resolve(dialog, updown_id, true);
    if (t.result != Result::kOk) return t.result;
    if (t.control_state->kind != Kind::kUpDown) return Result::kWrongControl;
    // The direction travels in wParam (1 up, 0 down) and the hold time in lParam, so the wait is
    // for one message however long the hold.
    return Send(
        t, {{t.control, ce::window::kMsgArrow, up ? 1u : 0u, static_cast<LPARAM>(held_ms), 0}});
}

Result ClickArrow(HWND dialog, int updown_id, bool up) {
    return HoldArrow(dialog, updown_id, up, 0);
}

Result Close(HWND dialog) {
    Target t = Resolve(dialog, 0, false);
    if (t.result != Result::kOk) return t.result;
    // Posts the system close command instead of destroying the window, so the dialog's own
    // handling decides what closing does.
    return Send(t, {{dialog, WM_SYSCOMMAND, SC_CLOSE, 0, 0}});
}

Result SwitchAway() {
    HWND fg = GetForegroundWindow();
    auto w = Find(fg);
    if (!Listed(w.get())) return Result::kNoDialog;
    // Filled in by hand, since Send reads only thread_id. Resolve is bypassed, so a disabled
    // foreground dialog is accepted here.
    Target t;
    t.thread_id = w->thread_id;
    return Send(t, {{fg, ce::window::kMsgSwitchAway, 0, 0, 0}});
}

}  // namespace ce::automation
