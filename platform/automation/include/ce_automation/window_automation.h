// The automation interface of the window system: what tests, the simulator and front ends
// use to see and drive the dialogs that drivers show. Drivers do not include it; it is
// the person in front of the screen.
//
// Every action is input: it is queued for the dialog's thread as the matching messages
// (a button press, typed characters, a key) and the call returns once that thread has
// handled it and waits for input again, or has left its dialog. That wait is a platform
// wait, so call the actions from a platform thread (a test's VirtualTimeScope thread, the
// simulator's run thread): while the dialog's thread works (and, for instance, waits for a
// driver), virtual time goes on.
//
//   auto dialogs = ce::automation::Dialogs();          // visible dialogs, front first
//   HWND setup = dialogs.front().window;
//   ce::automation::Click(setup, 1003);                // "custom" radio button
//   ce::automation::TypeText(setup, 1006, u"3000");
//   ce::automation::Click(setup, IDOK);
//   if (auto box = ce::automation::FrontMessageBox()) ce::automation::Click(box->window, IDOK);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ce/types.h"
#include "ce/window.h"

namespace ce::automation {

// ---- The board's screen --------------------------------------------------------------

// The screen size that GetSystemMetrics and the desktop window report (the default is a
// real unit's 240 x 320).
void SetScreenSize(int width, int height);

// ---- What is on the screen -----------------------------------------------------------

struct ControlInfo {
    HWND window = nullptr;
    int id = 0;
    std::u16string class_name;  // "Button", "Edit", "Static", "msctls_updown32"
    // "push button", "default push button", "radio button", "check box", "group box",
    // "edit", "static", "up-down"
    std::string kind;
    DWORD style = 0;
    std::u16string text;  // caption or field contents
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    bool focused = false;
    RECT dialog_units{};  // as the template placed it
    RECT pixels{};        // in the dialog's client area
    RECT screen{};        // on the screen
    // Up-down controls: range, position, the buddy field and the acceleration.
    int range_min = 0;
    int range_max = 0;
    int position = 0;
    int buddy_id = 0;  // 0 without a buddy
    std::vector<UDACCEL> acceleration;
};

struct DialogInfo {
    HWND window = nullptr;
    DWORD thread_id = 0;
    bool message_box = false;
    std::u16string title;
    std::u16string message;  // the text of a message box
    bool enabled = true;
    bool active = false;  // the foreground window
    bool topmost = false;
    RECT screen{};  // the whole window, frame and caption included
    RECT client{};  // the client area, on the screen
    int base_x = 0, base_y = 0;  // dialog base units: 4 horizontal and 8 vertical dialog
                                 // units are base_x and base_y pixels
    std::vector<ControlInfo> controls;
};

// Visible dialogs and message boxes, the foreground one first, then in z-order.
std::vector<DialogInfo> Dialogs();
std::optional<DialogInfo> Dialog(HWND window);
// The message box in front, if one is up.
std::optional<DialogInfo> FrontMessageBox();
HWND Foreground();

// ---- Input ---------------------------------------------------------------------------

enum class Result {
    kOk,
    kNoDialog,       // the window is not a visible dialog
    kNoControl,      // the dialog has no control with that id
    kDisabled,       // the control, or the dialog (under a message box), takes no input
    kWrongControl,   // the action does not apply to that kind of control
    kRefused,        // a number field refused characters other than digits
};
const char* Describe(Result result);

enum class Key { kEnter, kEscape, kTab, kUp, kDown, kSpace, kLeft, kRight };

// Presses and releases the control: a button is clicked (an automatic radio button or
// check box changes its state first), any other control takes the focus.
Result Click(HWND dialog, int control_id);
// Gives the field the focus, selects its whole text and types `text` over it. A number
// field (ES_NUMBER) takes only digits: other text is refused whole and the field kept.
Result TypeText(HWND dialog, int control_id, const std::u16string& text);
// A key on the dialog's focused control (Enter: the default button, Escape: cancel, Tab:
// the next tab stop, Space: a focused button's click; the arrows step a field's up-down
// control, or move the focus within a group of buttons and select the radio button it
// lands on).
Result PressKey(HWND dialog, Key key);
// One press of an up-down control's arrow; HoldArrow holds it for `held_ms`: one step at
// once and one every 100 ms after, each by the acceleration entry whose time has come.
Result ClickArrow(HWND dialog, int updown_id, bool up);
Result HoldArrow(HWND dialog, int updown_id, bool up, DWORD held_ms);
// The caption's close box.
Result Close(HWND dialog);
// Another program comes to the front: the active dialog is deactivated.
Result SwitchAway();

// ---- Being told of changes -----------------------------------------------------------

// Counts every change a screen would show: a dialog opening or closing, a text, check,
// enabled state, position or activation changing.
uint64_t Generation();
// Calls `listener` after each change, on the thread that made it, with no window-system
// lock held; it must return quickly and not wait for the dialog. Returns a token.
int Subscribe(std::function<void()> listener);
void Unsubscribe(int token);

}  // namespace ce::automation
