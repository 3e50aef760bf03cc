// The standard controls and the dialog manager: push buttons, automatic radio buttons and
// check boxes, edit fields (with the number style), static text and up-down controls with
// range, acceleration and buddy field; the dialog procedure's default handling, the
// dialog keys (Enter, Escape, Tab, the arrows), focus, and the dialog item calls.
#include <algorithm>
#include <cstring>
#include <string>

#include "ce/kernel.h"
#include "ce/strings.h"
#include "window/window_internal.h"
#include "window/window_table.h"

namespace ce::window {
namespace {

// Groups the digits from the right end, so earlier insertions don't shift later ones: 1234567
// becomes "1234,567" at index 4, then "1,234,567" at index 1. The callers here pass values that
// fit 32 bits, signed or unsigned, so negating a negative one can't overflow.
std::u16string Decimal(long long value, bool thousands) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (thousands)
        for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
            digits.insert(static_cast<size_t>(i), ",");
    // The sign goes on last, because the grouping counts characters. With the sign already in
    // place, -123456 would come out as "-,123,456".
    if (value < 0) digits.insert(0, "-");
    return ce::FromUtf8(digits);
}

// Reads a decimal number with optional surrounding spaces (and, for up-down buddies,
// thousands separators); false for anything else.
bool ParseNumber(const std::u16string& text, bool allow_sign, bool allow_separators,
                 long long* value) {
    size_t i = 0, end = text.size();
    while (i < end && text[i] == u' ') ++i;
    while (end > i && text[end - 1] == u' ') --end;
    bool negative = false;
    if (i < end && (text[i] == u'-' || text[i] == u'+')) {
        // With signs disallowed, a plus is refused as well as a minus.
        if (!allow_sign) return false;
        negative = text[i] == u'-';
        ++i;
    }
    // Blank text and a lone sign end up here. On every false return *value is left untouched, so a
    // caller's earlier value stays good.
    if (i == end) return false;
    unsigned long long v = 0;
    for (; i < end; ++i) {
        const char16_t c = text[i];
        // Separators are skipped wherever they stand and the grouping isn't checked, so "1,200"
        // reads as 1200.
        if (c == u',' && allow_separators) continue;
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + static_cast<unsigned>(c - u'0');
        // Testing after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit sum can't overflow however long the text is. 4294967295 passes and 4294967296
        // fails. The narrower signed range is left to GetDlgItemInt.
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    return true;
}

// The caller must hold the state's mutex. An edit field's text is cut to its limit, other kinds
// keep all of it. The selection collapses to the end of the new text, since old offsets could lie
// past it and the erase in WM_CHAR needs them inside.
void SetTextLocked(Window& w, const std::u16string& text) {
    w.text = text.substr(0, w.kind == Kind::kEdit ? w.limit : text.size());
    w.sel_start = w.sel_end = w.text.size();
}

// Sends a WM_COMMAND notification to a control's dialog.
void Notify(HWND control, WORD code) {
    // Call this with the mutex released: the dialog's procedure runs in response and may call
    // functions here that take the mutex themselves.
    auto c = Find(control);
    if (!c || !c->parent) return;
    SendMessageW(c->parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(c->id), code),
                 reinterpret_cast<LPARAM>(control));
}

// Serves the three text messages for every kind of window. `handled` starts out true and is
// cleared only for other messages, which tells CallProc to go on to the control's own procedure.
LRESULT CommonText(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
    *handled = true;
    State& s = TheState();
    switch (message) {
        case WM_SETTEXT: {
            bool edit = false;
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w) return FALSE;
                const auto* text = reinterpret_cast<LPCWSTR>(lParam);
                // A null pointer clears the text.
                SetTextLocked(*w, text ? std::u16string(text) : std::u16string());
                // The kind is noted under the lock so that the notification can be sent once the
                // lock is gone.
                edit = w->kind == Kind::kEdit;
            }
            Changed();
            // EN_CHANGE goes out for text set by the program too, not just for typing. A handler
            // that sets the same field again is therefore entered again.
            if (edit) Notify(hwnd, EN_CHANGE);
            return TRUE;
        }
        case WM_GETTEXT: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            auto* buffer = reinterpret_cast<LPWSTR>(lParam);
            // Zero capacity has to be turned away before the subtraction below, where the unsigned
            // wParam - 1 would wrap to a huge count.
            if (!w || !buffer || wParam == 0) return 0;
            // The capacity includes the terminator: five characters read with wParam 4 give three
            // characters, a null and the result 3.
            const size_t n = std::min<size_t>(w->text.size(), wParam - 1);
            std::memcpy(buffer, w->text.data(), n * sizeof(WCHAR));
            buffer[n] = 0;
            return static_cast<LRESULT>(n);
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            return w ? static_cast<LRESULT>(w->text.size()) : 0;
        }
        default:
            *handled = false;
            return 0;
    }
}

// ---- Buttons -------------------------------------------------------------------------

DWORD ButtonType(DWORD style) {
    // Button types are numbers in the low bits, not separate flags, so they are masked out and
    // compared for equality. WS_GROUP and the other style bits share the same word.
    return style & BS_TYPEMASK;
}

bool IsPushButton(const Window& w) {
    const DWORD type = ButtonType(w.style);
    // The kind must be tested too. BS_PUSHBUTTON is zero, so an edit field or static text with no
    // low style bits set would otherwise pass as a push button.
    return w.kind == Kind::kButton && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON);
}

// The one place where a click takes effect, whether it comes from the mouse, BM_CLICK, the space
// bar or an arrow key. The check state changes under the lock; the redraw and BN_CLICKED follow
// after its release. A disabled button or a group box does neither.
void ButtonClicked(HWND hwnd) {
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(hwnd);
        if (!w || !w->enabled) return;
        const DWORD type = ButtonType(w->style);
        if (type == BS_GROUPBOX) return;
        // Any nonzero state, including the indeterminate 2, goes back to 0.
        if (type == BS_AUTOCHECKBOX) w->check = w->check == 0 ? 1 : 0;
        // Cycles 0, 1, 2, 0, which relies on the state staying within 0 to 2, as BM_SETCHECK
        // ensures.
        if (type == BS_AUTO3STATE) w->check = (w->check + 1) % 3;
        if (type == BS_AUTORADIOBUTTON) {
            // The group runs from the control with WS_GROUP before it to the next one.
            auto dialog = FindLocked(w->parent);
            if (dialog) {
                const auto& items = dialog->children;
                auto self = std::find(items.begin(), items.end(), hwnd);
                auto first = self;
                // Walks back until a control with WS_GROUP, or the dialog's first child if none
                // has it. The order of `children` is what defines the groups.
                while (first != items.begin()) {
                    auto c = FindLocked(*first);
                    if (c && (c->style & WS_GROUP)) break;
                    --first;
                }
                for (auto it = first; it != items.end(); ++it) {
                    auto c = FindLocked(*it);
                    if (!c) continue;
                    // The first control usually carries WS_GROUP itself, so it is exempt;
                    // otherwise the sweep would stop before clearing anything.
                    if (it != first && (c->style & WS_GROUP)) break;
                    const DWORD t = ButtonType(c->style);
                    // Only radio buttons are cleared. Check boxes and push buttons that sit in the
                    // same group keep their state.
                    if (c->kind == Kind::kButton &&
                        (t == BS_AUTORADIOBUTTON || t == BS_RADIOBUTTON))
                        c->check = 0;
                }
            }
            // Must come after the sweep, which clears the clicked button along with its
            // neighbours. With radios A (WS_GROUP), B, C and then D (WS_GROUP), a click on C
            // clears A, B and C, stops at D and sets C.
            w->check = 1;
        }
    }
    Changed();
    Notify(hwnd, BN_CLICKED);
}

// The caller holds the mutex and decides whether the control may have the focus. The focus is
// recorded in the parent dialog, so each dialog remembers its own. In an edit field the whole text
// is selected, or the caret goes to the end.
void FocusLocked(Window& control, bool select_all) {
    auto dialog = FindLocked(control.parent);
    if (!dialog) return;
    dialog->focus = control.hwnd;
    if (control.kind == Kind::kEdit) {
        control.sel_start = select_all ? 0 : control.text.size();
        control.sel_end = control.text.size();
    }
}

// The route for focus changes made by the user: it refuses disabled controls and windows without a
// parent. Tab and arrow moves pass `select_all` as true, a mouse click on an edit field passes
// false.
void TakeFocus(HWND hwnd, bool select_all) {
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(hwnd);
        if (!w || !w->enabled || !w->parent) return;
        FocusLocked(*w, select_all);
    }
    Changed();
}

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    State& s = TheState();
    switch (message) {
        case BM_GETCHECK: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            return w ? w->check : 0;
        }
        case BM_SETCHECK: {
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w) return 0;
                // Values above 2 count as checked, so the stored state stays within 0 to 2. Just
                // this button changes: other radio buttons of the group are not cleared and no
                // BN_CLICKED is sent.
                w->check = static_cast<int>(wParam > BST_INDETERMINATE ? BST_CHECKED : wParam);
            }
            Changed();
            return 0;
        }
        // Goes straight to the click, so unlike a mouse press it doesn't move the focus.
        case BM_CLICK:
            ButtonClicked(hwnd);
            return 0;
        case WM_LBUTTONDOWN: {
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w || !w->enabled) return 0;
                w->pressed = true;
                // A group box is only a frame, so pressing it leaves the focus where it was.
                if (ButtonType(w->style) != BS_GROUPBOX) FocusLocked(*w, false);
            }
            Changed();
            return 0;
        }
        case WM_LBUTTONUP: {
            bool was_pressed = false;
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w) return 0;
                // A release counts as a click only if the press began on this button. The flag is
                // cleared at once, so a second release does nothing.
                was_pressed = w->pressed;
                w->pressed = false;
            }
            // Runs after the lock is released, because ButtonClicked takes it itself.
            if (was_pressed) ButtonClicked(hwnd);
            return 0;
        }
        default:
            return 0;
    }
}

// ---- Edit fields ---------------------------------------------------------------------

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = TheState();
    switch (message) {
        case WM_LBUTTONDOWN:
            TakeFocus(hwnd, false);
            return 0;
        case EM_SETSEL: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            if (!w) return 0;
            const size_t size = w->text.size();
            // Going through int makes -1 come out negative whether the caller widened it as
            // 0xFFFFFFFF or as all ones in 64 bits.
            const auto start = static_cast<intptr_t>(static_cast<int>(wParam));
            const auto end = static_cast<intptr_t>(static_cast<int>(lParam));
            // Negative means the end of the text and larger offsets are clamped. In a text of ten
            // characters, 0 and -1 select everything, and 2 and 50 select from 2 to 10.
            w->sel_start = start < 0 ? size : std::min<size_t>(static_cast<size_t>(start), size);
            w->sel_end = end < 0 ? size : std::min<size_t>(static_cast<size_t>(end), size);
            // Keeps sel_start at or below sel_end, which the length subtraction in WM_CHAR depends
            // on.
            if (w->sel_start > w->sel_end) std::swap(w->sel_start, w->sel_end);
            return 0;
        }
        case EM_LIMITTEXT: {
            std::lock_guard guard(s.mutex);
            // Zero restores the default limit of 30000. Text already in the field isn't shortened;
            // the limit acts on the next WM_SETTEXT or typed character.
            if (auto w = FindLocked(hwnd)) w->limit = wParam == 0 ? 30000 : wParam;
            return 0;
        }
        case EM_GETLIMITTEXT: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            return w ? static_cast<LRESULT>(w->limit) : 0;
        }
        case WM_CHAR: {
            const auto c = static_cast<char16_t>(wParam);
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w || !w->enabled || (w->style & ES_READONLY)) return 0;
                // Backspace arrives as character code 8, the value of VK_BACK. It is handled
                // before the digit and control character tests, since it would fail both.
                if (c == VK_BACK) {
                    // With nothing selected, the selection is widened by one character to the
                    // left, so that one erase serves both cases.
                    if (w->sel_start == w->sel_end && w->sel_start > 0) --w->sel_start;
                    w->text.erase(w->sel_start, w->sel_end - w->sel_start);
                } else {
                    // A number field takes digits only, as a keyboard would find.
                    if ((w->style & ES_NUMBER) && (c < u'0' || c > u'9')) return 0;
                    // Drops the control characters that Enter, Tab and Ctrl combinations produce.
                    if (c < u' ') return 0;
                    // The selection goes before the length is tested, so a full field can still be
                    // typed over. With a limit of 5 and "45" selected in "12345", typing 9 gives
                    // "1239".
                    w->text.erase(w->sel_start, w->sel_end - w->sel_start);
                    if (w->text.size() >= w->limit) {
                        w->sel_end = w->sel_start;
                        return 0;
                    }
                    w->text.insert(w->sel_start, 1, c);
                    ++w->sel_start;
                }
                w->sel_end = w->sel_start;
            }
            Changed();
            Notify(hwnd, EN_CHANGE);
            return 0;
        }
        default:
            return 0;
    }
}

// ---- Up-down controls ----------------------------------------------------------------

// Moves the position `steps` times by the increment of the acceleration entry whose time
// has come; steps are 100 ms apart while an arrow is held.
void UpDownStep(HWND hwnd, bool up, DWORD held_ms) {
    HWND buddy = nullptr;
    std::u16string shown;
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(hwnd);
        if (!w || !w->enabled) return;
        // Starts from the stored position, but a number the user has typed into the buddy takes
        // precedence. Text that isn't a number leaves the stored position in use.
        long long pos = w->pos;
        auto b = FindLocked(w->buddy);
        if ((w->style & UDS_SETBUDDYINT) && b) {
            long long typed = 0;
            if (ParseNumber(b->text, true, true, &typed)) pos = typed;
        }
        // The range may be reversed, with lower above upper. The limits are therefore sorted for
        // the bounds checks, while the direction keeps to the original order: with lower 100 and
        // upper 0, the up arrow counts down.
        const long long low = std::min(w->lower, w->upper), high = std::max(w->lower, w->upper);
        const int toward_upper = w->upper >= w->lower ? 1 : -1;
        // A single press passes 0 and makes one step; holding for 250 ms makes three.
        const DWORD steps = 1 + held_ms / 100;
        for (DWORD k = 0; k < steps; ++k) {
            // Whole seconds into the hold: steps 0 to 9 fall in second 0, steps 10 to 19 in second
            // 1.
            const DWORD elapsed_s = k * 100 / 1000;
            UINT increment = 1;
            // The last entry whose time has come wins, so the table should be in ascending order
            // of nSec. With entries {0 s, 1} and {2 s, 5}, holding for 2500 ms makes 26 steps:
            // twenty by 1 and six by 5, moving 50 in all.
            for (const UDACCEL& a : w->accel)
                if (a.nSec <= elapsed_s) increment = a.nInc;
            // The direction is widened before the multiplication. As a plain int times an unsigned
            // increment, -1 would become a large positive number.
            long long next =
                pos + static_cast<long long>(up ? toward_upper : -toward_upper) * increment;
            // Wrapping lands exactly on the other end and drops the excess: in 0 to 10, going up
            // from 9 by 5 gives 0. These two lines also bring a typed number into range: with 0 to
            // 100 and no wrap, one step down from 500 gives 100.
            if (next > high) next = (w->style & UDS_WRAP) ? low : high;
            if (next < low) next = (w->style & UDS_WRAP) ? high : low;
            pos = next;
        }
        w->pos = static_cast<int>(pos);
        if ((w->style & UDS_SETBUDDYINT) && b) {
            // The handle and text are copied out here and sent below without the lock, because
            // setting the buddy's text takes the lock again and, for an edit field, notifies the
            // dialog.
            buddy = b->hwnd;
            shown = Decimal(w->pos, !(w->style & UDS_NOTHOUSANDS));
        }
    }
    Changed();
    if (buddy) SendMessageW(buddy, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(shown.c_str()));
}

LRESULT UpDownProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = TheState();
    switch (message) {
        case UDM_SETRANGE: {
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w) return 0;
                // The low word holds the upper limit and the high word the lower. The casts to
                // SHORT restore the sign: a lower limit of -5 arrives as 0xFFFB. The position
                // isn't adjusted here, but by the next step or UDM_SETPOS.
                w->upper = static_cast<SHORT>(LOWORD(static_cast<UINT_PTR>(lParam)));
                w->lower = static_cast<SHORT>(HIWORD(static_cast<UINT_PTR>(lParam)));
            }
            Changed();
            return 0;
        }
        case UDM_GETRANGE: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            if (!w) return 0;
            return MAKELPARAM(static_cast<WORD>(w->upper), static_cast<WORD>(w->lower));
        }
        case UDM_SETPOS: {
            HWND buddy = nullptr;
            std::u16string shown;
            int old = 0;
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w) return 0;
                old = w->pos;
                // std::clamp needs its bounds in ascending order, hence the sorting for a reversed
                // range.
                const int low = std::min(w->lower, w->upper), high = std::max(w->lower, w->upper);
                w->pos = std::clamp<int>(static_cast<SHORT>(LOWORD(static_cast<UINT_PTR>(lParam))),
                                         low, high);
                // The buddy is looked up again because its handle may have outlived the window.
                if ((w->style & UDS_SETBUDDYINT) && FindLocked(w->buddy)) {
                    buddy = w->buddy;
                    shown = Decimal(w->pos, !(w->style & UDS_NOTHOUSANDS));
                }
            }
            Changed();
            if (buddy) SendMessageW(buddy, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(shown.c_str()));
            return old;
        }
        case UDM_GETPOS: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            if (!w) return 0;
            auto b = FindLocked(w->buddy);
            // The buddy's text is read afresh, so typing counts without the control being told of
            // it. The high word flags an error: with position 7, a buddy showing "abc" gives 7 and
            // 1, while "1,200" gives 1200 and 0.
            if ((w->style & UDS_SETBUDDYINT) && b) {
                long long typed = 0;
                if (!ParseNumber(b->text, true, true, &typed))
                    return MAKELPARAM(static_cast<WORD>(w->pos), 1);
                return MAKELPARAM(static_cast<WORD>(typed), 0);
            }
            return MAKELPARAM(static_cast<WORD>(w->pos), 0);
        }
        case UDM_SETBUDDY: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            if (!w) return 0;
            HWND old = w->buddy;
            // The handle is stored as given; the code that uses it looks it up each time. The new
            // buddy's text stays as it is until the position is next set or stepped.
            w->buddy = reinterpret_cast<HWND>(wParam);
            return reinterpret_cast<LRESULT>(old);
        }
        case UDM_GETBUDDY: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            return w ? reinterpret_cast<LRESULT>(w->buddy) : 0;
        }
        case UDM_SETACCEL: {
            const auto* entries = reinterpret_cast<const UDACCEL*>(lParam);
            // An empty table is refused, which leaves the current one in force.
            if (wParam == 0 || !entries) return FALSE;
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w) return FALSE;
                // Replaces the whole table. The caller's array must really hold wParam entries.
                w->accel.assign(entries, entries + wParam);
            }
            Changed();
            return TRUE;
        }
        case UDM_GETACCEL: {
            std::lock_guard guard(s.mutex);
            auto w = FindLocked(hwnd);
            if (!w) return 0;
            auto* out = reinterpret_cast<UDACCEL*>(lParam);
            // Copies no more than the caller has room for but returns the full count, so a call
            // with a null pointer can ask for the size first.
            if (out)
                for (size_t i = 0; i < std::min<size_t>(wParam, w->accel.size()); ++i)
                    out[i] = w->accel[i];
            return static_cast<LRESULT>(w->accel.size());
        }
        case WM_LBUTTONDOWN: {
            // The upper half is the up arrow.
            int height = 0;
            {
                std::lock_guard guard(s.mutex);
                auto w = FindLocked(hwnd);
                if (!w) return 0;
                height = w->rect.bottom - w->rect.top;
            }
            const int y = static_cast<SHORT>(HIWORD(static_cast<UINT_PTR>(lParam)));
            // Odd heights give the spare row to the down arrow: at height 21, rows 0 to 9 go up
            // and 10 to 20 go down. A press counts as a single step.
            UpDownStep(hwnd, y < height / 2, 0);
            return 0;
        }
        // wParam nonzero means up, and lParam is how long the arrow has been held, in
        // milliseconds.
        case kMsgArrow:
            UpDownStep(hwnd, wParam != 0, static_cast<DWORD>(lParam));
            return 0;
        default:
            return 0;
    }
}

// ---- Dialogs -------------------------------------------------------------------------

int DefaultId(HWND dialog) {
    // Takes the first default push button among the children. Without one, or without the dialog,
    // the answer is IDOK, so Enter still has a command to send.
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto d = FindLocked(dialog);
    auto button = d ? FirstChildLocked(*d,
                                       [](const Window& c) {
                                           return c.kind == Kind::kButton &&
                                                  ButtonType(c.style) == BS_DEFPUSHBUTTON;
                                       })
                    : nullptr;
    return button ? button->id : IDOK;
}

// The button a message box answers Escape with: Cancel when it has one, OK for a box
// with only OK, none otherwise.
int BoxEscapeId(UINT type) {
    // The mask strips the icon and default button bits that share the type word.
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            return IDOK;
        case MB_OKCANCEL:
        case 3:  // yes, no, cancel
        case 5:  // retry, cancel
            return IDCANCEL;
        // Zero tells callers there is no answer: a box with only Yes and No ignores Escape and its
        // close button.
        default:
            return 0;
    }
}

LRESULT DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto w = Find(hwnd);
    if (!w) return 0;
    if (w->kind == Kind::kMessageBox) {
        if (message == WM_COMMAND) {
            const int id = LOWORD(wParam);
            // Only an id the box really has a button for ends it, so the result is one of the
            // choices it offered.
            if (GetDlgItem(hwnd, id)) EndDialog(hwnd, id);
            return TRUE;
        }
        if (message == WM_CLOSE) {
            if (const int id = BoxEscapeId(w->box_type))
                SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
            return TRUE;
        }
        // The low four bits of a WM_SYSCOMMAND parameter are used by the system and must be masked
        // off before comparing.
        if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE)
            return SendMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
    }
    // The dialog's own procedure goes first, with no lock held, and a nonzero return ends the
    // matter. WM_INITDIALOG is passed back even when zero, because there zero is an answer about
    // the initial focus and not a request for default handling.
    if (w->proc) {
        const INT_PTR handled = w->proc(hwnd, message, wParam, lParam);
        if (handled || message == WM_INITDIALOG) return handled;
    }
    // What the dialog manager does with a message the procedure left.
    switch (message) {
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == SC_CLOSE) return SendMessageW(hwnd, WM_CLOSE, 0, 0);
            return 0;
        case WM_CLOSE:
            // Closing becomes a Cancel command, sent with a null control handle if there is no
            // such button. Nothing is closed here; the dialog's procedure has to end the dialog
            // when it gets the command.
            SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDCANCEL)));
            return 0;
        case DM_GETDEFID:
            // DC_HASDEFID in the high word marks the id in the low word as valid, which DialogKey
            // checks for.
            return MAKELPARAM(static_cast<WORD>(DefaultId(hwnd)), DC_HASDEFID);
        default:
            return 0;
    }
}

// The up-down control whose buddy is `field`, if it takes arrow keys.
HWND ArrowKeyUpDown(HWND dialog, HWND field) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto d = FindLocked(dialog);
    auto updown = d ? FirstChildLocked(*d,
                                       [field](const Window& c) {
                                           // Matches both when the buddy field has the focus and
                                           // when the up-down control itself has it.
                                           return c.kind == Kind::kUpDown &&
                                                  (c.style & UDS_ARROWKEYS) &&
                                                  (c.buddy == field || c.hwnd == field);
                                       })
                    : nullptr;
    return updown ? updown->hwnd : nullptr;
}

// The control an arrow key moves the focus to from `from`: the next (or, with `previous`,
// the one before) enabled, visible control of its group that can take the focus, going
// round within the group. A group runs from a control with WS_GROUP to the next one.
// Null when the group has no other such control.
HWND NextInGroup(HWND dialog, HWND from, bool previous) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto d = FindLocked(dialog);
    if (!d) return nullptr;
    const auto& items = d->children;
    const auto self = std::find(items.begin(), items.end(), from);
    if (self == items.end()) return nullptr;
    auto grouped = [&](size_t i) {
        auto c = FindLocked(items[i]);
        return c && (c->style & WS_GROUP);
    };
    size_t first = static_cast<size_t>(self - items.begin());
    while (first > 0 && !grouped(first)) --first;
    // Starts one past the first control, whose own WS_GROUP would otherwise end the group at once.
    size_t end = first + 1;
    while (end < items.size() && !grouped(end)) ++end;
    const size_t count = end - first, at = static_cast<size_t>(self - items.begin()) - first;
    // Stopping short of `count` means the starting control is never its own answer.
    for (size_t k = 1; k < count; ++k) {
        // Adding `count` before subtracting k keeps the unsigned value from wrapping. In a group
        // of three starting at child 4, going back from child 4 gives 4 + (0 + 3 - 1) % 3, which
        // is child 6, the last one.
        const size_t i = first + (previous ? at + count - k : at + k) % count;
        auto c = FindLocked(items[i]);
        if (c && c->enabled && c->visible && c->kind != Kind::kStatic) return c->hwnd;
    }
    return nullptr;
}

// An arrow key on a button of a group: the focus moves within the group, and an automatic
// radio button it lands on is selected, as a click would select it.
void MoveInGroup(HWND dialog, HWND focus, bool previous) {
    HWND next = NextInGroup(dialog, focus, previous);
    if (!next) return;
    // The focus moves before the click, so a BN_CLICKED handler already finds it on the new
    // button.
    TakeFocus(next, true);
    bool select = false;
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto c = FindLocked(next);
        // A button that is already checked gets the focus only, which spares the dialog a
        // BN_CLICKED without a change.
        select = c && c->kind == Kind::kButton && ButtonType(c->style) == BS_AUTORADIOBUTTON &&
                 c->check == 0;
    }
    if (select) ButtonClicked(next);
}

}  // namespace

HWND NextTabStop(HWND dialog, HWND from) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto d = FindLocked(dialog);
    // The empty test also protects the size() - 1 and the remainder below.
    if (!d || d->children.empty()) return nullptr;
    const auto& items = d->children;
    auto it = std::find(items.begin(), items.end(), from);
    // If `from` isn't a child, for instance when nothing has the focus, the search starts at the
    // last child so that the first one tried is child 0.
    const size_t start =
        it == items.end() ? items.size() - 1 : static_cast<size_t>(it - items.begin());
    // k runs up to and including the size, so `from` is tried last and is returned when it is the
    // only tab stop. From child 2 of four the order is 3, 0, 1, 2.
    for (size_t k = 1; k <= items.size(); ++k) {
        auto c = FindLocked(items[(start + k) % items.size()]);
        if (c && c->enabled && c->visible && (c->style & WS_TABSTOP)) return c->hwnd;
    }
    return nullptr;
}

// Routes a message to the code for the window's kind. Controls have their text messages answered
// by CommonText before their own procedure is tried. No lock is held across these calls, as each
// handler takes it for itself.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto w = Find(hwnd);
    if (!w) return 0;
    if (message == kMsgSwitchAway) {
        SetForegroundWindow(TheState().other_program);
        return 0;
    }
    bool handled = false;
    if (!IsTopLevel(w->kind)) {
        const LRESULT text = CommonText(hwnd, message, wParam, lParam, &handled);
        if (handled) return text;
    }
    switch (w->kind) {
        case Kind::kDialog:
        case Kind::kMessageBox:
            // The text of a dialog is handled here as well, so its own procedure never sees these
            // three messages.
            if (message == WM_SETTEXT || message == WM_GETTEXT || message == WM_GETTEXTLENGTH) {
                const LRESULT text = CommonText(hwnd, message, wParam, lParam, &handled);
                return text;
            }
            return DialogProc(hwnd, message, wParam, lParam);
        case Kind::kButton:
            return ButtonProc(hwnd, message, wParam, lParam);
        case Kind::kEdit:
            return EditProc(hwnd, message, wParam, lParam);
        case Kind::kUpDown:
            return UpDownProc(hwnd, message, wParam, lParam);
        // Static text comes here: it has no behaviour beyond the text messages already dealt with.
        default:
            return 0;
    }
}

// True means the key has been used up, even where it had no effect; false leaves it to ordinary
// handling. Only key presses aimed at this dialog or a window inside it are considered.
bool DialogKey(HWND dialog, const MSG& m) {
    if (m.message != WM_KEYDOWN) return false;
    auto d = Find(dialog);
    if (!d) return false;
    if (m.hwnd != dialog && TopLevelOf(m.hwnd) != dialog) return false;
    // The dialog's recorded focus decides what the key acts on, not the window the message was
    // addressed to.
    HWND focus = d->focus;
    auto focused = Find(focus);
    switch (m.wParam) {
        case VK_ESCAPE: {
            if (d->kind == Kind::kMessageBox) {
                if (const int id = BoxEscapeId(d->box_type))
                    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                                 0);
                return true;
            }
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
            return true;
        }
        case VK_RETURN: {
            int id = 0;
            // A focused push button takes Enter for itself. With the focus on a check box, radio
            // button or edit field, the default button gets it.
            if (focused && IsPushButton(*focused)) {
                id = focused->id;
            } else {
                // Asked by message and not by calling DefaultId, so that the dialog's procedure
                // can name a default of its own.
                const LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
                id = HIWORD(static_cast<UINT_PTR>(def)) == DC_HASDEFID
                         ? LOWORD(static_cast<UINT_PTR>(def))
                         : IDOK;
            }
            HWND button = GetDlgItem(dialog, id);
            // An id with no matching control isn't stopped here: the command is still sent, with a
            // null handle.
            if (button && !IsWindowEnabled(button)) return true;  // a disabled default does nothing
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                         reinterpret_cast<LPARAM>(button));
            return true;
        }
        case VK_TAB:
            if (HWND next = NextTabStop(dialog, focus)) TakeFocus(next, true);
            return true;
        case VK_SPACE:
            if (focused && focused->kind == Kind::kButton) ButtonClicked(focus);
            return true;
        case VK_UP:
        case VK_DOWN:
            // An attached up-down control has first claim on Up and Down. Without one, they act
            // like Left and Right.
            if (HWND updown = ArrowKeyUpDown(dialog, focus)) {
                UpDownStep(updown, m.wParam == VK_UP, 0);
                return true;
            }
            [[fallthrough]];
        case VK_LEFT:
        case VK_RIGHT:
            // An edit field keeps its arrow keys (they move its caret).
            if (focused && focused->kind == Kind::kButton)
                MoveInGroup(dialog, focus, m.wParam == VK_UP || m.wParam == VK_LEFT);
            return true;
        default:
            return false;
    }
}

}  // namespace ce::window

using namespace ce::window;

// The first child in order wins when ids are repeated. Ids are compared as 16 bits, the width
// WM_COMMAND carries, so -1 and 65535 name the same control. The last error tells a bad dialog
// handle from an unknown id.
CE_EXPORT HWND GetDlgItem(HWND dialog, int id) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto d = FindLocked(dialog);
    if (!d) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (auto c = FirstChildLocked(
            *d, [id](const Window& c) { return static_cast<WORD>(c.id) == static_cast<WORD>(id); }))
        return c->hwnd;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

CE_EXPORT int GetDlgCtrlID(HWND control) {
    auto c = Find(control);
    return c ? c->id : 0;
}

CE_EXPORT LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam,
                                      LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    // A result of 0 can mean either a missing control or the message's own answer.
    return control ? SendMessageW(control, message, wParam, lParam) : 0;
}

CE_EXPORT BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return FALSE;
    return static_cast<BOOL>(SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

CE_EXPORT UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int capacity) {
    HWND control = GetDlgItem(dialog, id);
    // Negative capacities must be stopped before the cast to WPARAM, which would turn -1 into an
    // enormous buffer size.
    if (!control || capacity <= 0) return 0;
    return static_cast<UINT>(SendMessageW(control, WM_GETTEXT, static_cast<WPARAM>(capacity),
                                          reinterpret_cast<LPARAM>(buffer)));
}

CE_EXPORT BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
    // The same bits give different text: 0xFFFFFFFF is written as "-1" when signed and as
    // "4294967295" when not.
    const long long number = is_signed ? static_cast<long long>(static_cast<INT>(value)) : value;
    // Written without separators, because GetDlgItemInt doesn't accept them when reading the field
    // back.
    const std::u16string text = Decimal(number, false);
    return SetDlgItemTextW(dialog, id, text.c_str());
}

CE_EXPORT UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
    // Set to FALSE first so that each early return reports failure; the returned 0 alone can't be
    // told from a field that contains 0.
    if (translated) *translated = FALSE;
    HWND control = GetDlgItem(dialog, id);
    if (!control) return 0;
    long long value = 0;
    if (!ParseNumber(TextOf(control), is_signed != FALSE, false, &value)) return 0;
    // ParseNumber accepts magnitudes up to 4294967295, so a signed "3000000000" gets that far and
    // is refused here, while -2147483648 still passes.
    if (is_signed && (value > 0x7FFFFFFFll || value < -0x80000000ll)) return 0;
    if (translated) *translated = TRUE;
    // A negative result comes back as its unsigned bit pattern, -1 as 0xFFFFFFFF, and the caller
    // casts it to int.
    return static_cast<UINT>(value);
}

CE_EXPORT BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    if (!Find(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return static_cast<BOOL>(SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

CE_EXPORT int GetWindowTextW(HWND window, LPWSTR buffer, int capacity) {
    if (capacity <= 0 || !buffer) return 0;
    return static_cast<int>(SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(capacity),
                                         reinterpret_cast<LPARAM>(buffer)));
}

CE_EXPORT HWND SetFocus(HWND window) {
    HWND old = nullptr;
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(window);
        // Only controls can be given the focus, since it is stored in their parent; for a
        // top-level window the result is null and nothing changes.
        if (!w || !w->parent) return nullptr;
        auto d = FindLocked(w->parent);
        if (!d) return nullptr;
        old = d->focus;
        // In an edit field this puts the caret at the end and selects nothing, unlike arriving by
        // Tab.
        FocusLocked(*w, false);
    }
    Changed();
    return old;
}

CE_EXPORT HWND GetFocus() {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    // Every dialog keeps its own focus, so the answer comes from the one in the foreground, and is
    // null when there is none.
    auto fg = FindLocked(s.foreground);
    return fg ? fg->focus : nullptr;
}
