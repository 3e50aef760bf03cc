// Modal dialogs and message boxes: a dialog is built from its template (dialog units
// become pixels through the base units of the template's font), its procedure gets
// WM_INITDIALOG, then it is shown, activated and runs its modal loop until EndDialog.
#include <algorithm>
#include <cstring>

#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/strings.h"
#include "ce_automation/dialog_template.h"
#include "window/window_internal.h"

namespace ce::window {
namespace {

// Pixel sizes of the parts around the client area. Build and BuildBox add them to the client size
// to get the outer rectangle.
constexpr int kCaptionPx = 18;
constexpr int kDialogFramePx = 3;
constexpr int kBorderPx = 1;
// A template not found in a loaded resource is read from memory up to this size.
constexpr size_t kLargestTemplate = 64 * 1024;

// Base units of a dialog font: an 8-point face gives 6 x 13 pixels; without a font the
// system font's 8 x 16.
void BaseUnits(const ce::automation::DialogTemplate& t, int* base_x, int* base_y) {
    // A point size of 0 counts as no font, since the formula below would leave only its constant 2
    // as the base height.
    if (!t.has_font || t.point_size == 0) {
        *base_x = 8;
        *base_y = 16;
        return;
    }
    *base_y = Scale(t.point_size, 4, 3) + 2;
    *base_x = std::max(1, Scale(*base_y, 6, 13));
}

// The thick frame takes precedence over the thin border. WS_CAPTION contains WS_DLGFRAME, so a
// dialog with a caption gets the 3-pixel frame.
int FramePx(DWORD style, DWORD ex_style) {
    if ((style & (WS_DLGFRAME | WS_THICKFRAME | DS_MODALFRAME)) || (ex_style & WS_EX_DLGMODALFRAME))
        return kDialogFramePx;
    return (style & WS_BORDER) ? kBorderPx : 0;
}

bool KnownClass(const std::u16string& name, Kind* kind) {
    const std::u16string folded = ce::FoldCase(name);
    if (folded == u"BUTTON")
        *kind = Kind::kButton;
    else if (folded == u"EDIT")
        *kind = Kind::kEdit;
    else if (folded == u"STATIC")
        *kind = Kind::kStatic;
    else if (folded == u"MSCTLS_UPDOWN32")
        *kind = Kind::kUpDown;
    else
        return false;
    return true;
}

// Gives the windows one spelling of the class name, however the template wrote it.
std::u16string CanonicalClass(Kind kind) {
    switch (kind) {
        case Kind::kButton:
            return u"Button";
        case Kind::kEdit:
            return u"Edit";
        case Kind::kStatic:
            return u"Static";
        case Kind::kUpDown:
            return u"msctls_updown32";
        default:
            return u"";
    }
}

// Reads the template's bytes: from the loaded resource it lies in, else from memory as
// far as it can be read (never past an unreadable page).
bool ReadTemplate(const void* address, ce::automation::DialogTemplate* out) {
    std::string error;
    // Inside a loaded resource the number of bytes up to its end is known, so the template is
    // parsed in place. Zero means the address lies in no loaded resource, and the bytes are copied
    // below.
    if (size_t inside = ResourceBytesAt(address))
        return ce::automation::ParseDialogTemplate(address, inside, out, &error);
    std::vector<uint8_t> copy;
    const auto* p = static_cast<const uint8_t*>(address);
    constexpr size_t kChunk = 256;
    // The template's length is not known before parsing, so as much as possible is gathered up to
    // the limit. Surplus bytes do no harm, because the parser ignores what follows the last item.
    while (copy.size() < kLargestTemplate) {
        uint8_t chunk[kChunk];
        // A chunk can fail although its beginning is readable. With 300 readable bytes the first
        // chunk gives 256, the second fails, and the loop below picks up the remaining 44.
        if (!ce::CopyFromCaller(chunk, p + copy.size(), kChunk)) {
            // The last readable bytes, one at a time.
            uint8_t byte = 0;
            while (copy.size() < kLargestTemplate && ce::CopyFromCaller(&byte, p + copy.size(), 1))
                copy.push_back(byte);
            break;
        }
        copy.insert(copy.end(), chunk, chunk + kChunk);
    }
    return ce::automation::ParseDialogTemplate(copy.data(), copy.size(), out, &error);
}

// Tells the caller whether this call did the disabling. Finish enables the owner again only in
// that case, so an owner that was already disabled, say by an outer dialog, stays so.
void DisableOwner(HWND owner, bool* disabled) {
    *disabled = false;
    auto o = Find(owner);
    if (o && IsTopLevel(o->kind) && o->enabled) {
        EnableWindow(owner, FALSE);
        *disabled = true;
    }
}

// Makes the window visible and moves it to the front of the z-order. A window that has gone in the
// meantime is left alone.
void Show(HWND hwnd) {
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(hwnd);
        if (!w) return;
        w->visible = true;
        // Removed before it is inserted again, so that the handle stands in the list once.
        s.z_order.erase(std::remove(s.z_order.begin(), s.z_order.end(), hwnd), s.z_order.end());
        s.z_order.insert(s.z_order.begin(), hwnd);
    }
    // The block above has ended, so the state mutex is released before these calls.
    Changed();
    SetForegroundWindow(hwnd);
}

// Builds the dialog and its controls; null with a last error when a class is unknown.
HWND Build(const ce::automation::DialogTemplate& t, HWND owner, DLGPROC proc, DWORD thread_id) {
    std::vector<Kind> kinds;
    for (const auto& item : t.items) {
        Kind kind{};
        if (!KnownClass(item.class_name, &kind)) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        kinds.push_back(kind);
    }
    State& s = TheState();
    HWND hwnd = nullptr;
    {
        std::lock_guard guard(s.mutex);
        auto d = std::make_shared<Window>();
        d->kind = Kind::kDialog;
        d->class_name = u"Dialog";
        d->style = t.style;
        d->ex_style = t.ex_style;
        d->owner = owner;
        d->thread_id = thread_id;
        d->proc = proc;
        d->text = t.title;
        d->topmost = (t.ex_style & WS_EX_TOPMOST) != 0;
        BaseUnits(t, &d->base_x, &d->base_y);
        const int frame = FramePx(t.style, t.ex_style);
        const int caption = (t.style & WS_CAPTION) == WS_CAPTION ? kCaptionPx : 0;
        const int client_w = Scale(t.cx, d->base_x, 4), client_h = Scale(t.cy, d->base_y, 8);
        const int width = client_w + 2 * frame, height = client_h + 2 * frame + caption;
        int left = 0, top = 0;
        if (t.style & DS_CENTER) {
            left = (s.screen_width - width) / 2;
            top = (s.screen_height - height) / 2;
        } else {
            auto o = FindLocked(owner);
            const RECT origin = o && IsTopLevel(o->kind) ? o->client : RECT{};
            left = origin.left + Scale(t.x, d->base_x, 4);
            top = origin.top + Scale(t.y, d->base_y, 8);
        }
        d->rect = RECT{left, top, left + width, top + height};
        d->client = RECT{left + frame, top + frame + caption, left + frame + client_w,
                         top + frame + caption + client_h};
        d->dialog_units = RECT{t.x, t.y, t.x + t.cx, t.y + t.cy};
        hwnd = AddLocked(d);
        std::shared_ptr<Window> previous;
        for (size_t i = 0; i < t.items.size(); ++i) {
            const auto& item = t.items[i];
            auto c = std::make_shared<Window>();
            c->kind = kinds[i];
            c->class_name = CanonicalClass(kinds[i]);
            c->style = item.style;
            c->ex_style = item.ex_style;
            c->id = static_cast<int>(static_cast<WORD>(item.id));
            c->parent = hwnd;
            c->thread_id = thread_id;
            c->text = item.title;
            c->enabled = !(item.style & WS_DISABLED);
            c->visible = (item.style & WS_VISIBLE) != 0;
            c->dialog_units = RECT{item.x, item.y, item.x + item.cx, item.y + item.cy};
            c->rect =
                RECT{Scale(item.x, d->base_x, 4), Scale(item.y, d->base_y, 8),
                     Scale(item.x + item.cx, d->base_x, 4), Scale(item.y + item.cy, d->base_y, 8)};
            if (c->kind == Kind::kButton && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                // nothing more: the default button is found by its style
            }
            if (c->kind == Kind::kUpDown && (item.style & UDS_AUTOBUDDY) && previous) {
                c->buddy = previous->hwnd;
                const LONG w = c->rect.right - c->rect.left;
                if (item.style & UDS_ALIGNRIGHT) {
                    previous->rect.right -= w;
                    c->rect = RECT{previous->rect.right, previous->rect.top,
                                   previous->rect.right + w, previous->rect.bottom};
                } else if (item.style & UDS_ALIGNLEFT) {
                    previous->rect.left += w;
                    c->rect = RECT{previous->rect.left - w, previous->rect.top, previous->rect.left,
                                   previous->rect.bottom};
                }
            }
            HWND child = AddLocked(c);
            d->children.push_back(child);
            previous = c;
        }
    }
    return hwnd;
}

// Does nothing if the control or its dialog is gone, which can happen because the dialog procedure
// has run since the handle was obtained. An edit control gets its whole text selected, so that
// typing replaces it.
void SetInitialFocus(HWND control) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    auto c = FindLocked(control);
    if (!c) return;
    auto d = FindLocked(c->parent);
    if (!d) return;
    d->focus = control;
    if (c->kind == Kind::kEdit) {
        c->sel_start = 0;
        c->sel_end = c->text.size();
    }
}

// The result has to be read before Destroy, while the window can still be found. The owner is
// enabled before the dialog goes, so that it can take over the activation. A loop that did not
// complete gives 0.
INT_PTR Finish(HWND hwnd, bool completed, HWND owner, bool owner_disabled) {
    INT_PTR result = 0;
    if (auto w = Find(hwnd)) result = completed ? w->result : 0;
    if (owner_disabled) EnableWindow(owner, TRUE);
    Destroy(hwnd);
    return result;
}

// The caption points to a string literal, so there is nothing to free.
struct BoxButton {
    int id;
    const char16_t* caption;
};

// The mask drops the other flags that share the value, such as MB_TOPMOST. The order matters:
// BuildBox lays the buttons out from left to right and gives the first one the default style and
// the focus. An unknown type gets a single OK.
std::vector<BoxButton> BoxButtons(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
        case 2:
            return {{3, u"Abort"}, {4, u"Retry"}, {5, u"Ignore"}};
        case 3:
            return {{IDYES, u"Yes"}, {IDNO, u"No"}, {IDCANCEL, u"Cancel"}};
        case MB_YESNO:
            return {{IDYES, u"Yes"}, {IDNO, u"No"}};
        case 5:
            return {{4, u"Retry"}, {IDCANCEL, u"Cancel"}};
        default:
            return {{IDOK, u"OK"}};
    }
}

// Lays a message box out on the screen: the text wrapped at 90 % of the screen width,
// the buttons in a row below it, the whole box centred.
HWND BuildBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type,
              DWORD thread_id) {
    State& s = TheState();
    std::lock_guard guard(s.mutex);
    constexpr int kCharPx = 6, kLinePx = 13, kMargin = 8, kButtonW = 50, kButtonH = 20;
    const std::vector<BoxButton> buttons = BoxButtons(type);
    const int max_width = s.screen_width * 9 / 10;
    const int text_px = static_cast<int>(text.size()) * kCharPx;
    const int buttons_px = static_cast<int>(buttons.size()) * (kButtonW + kMargin) - kMargin;
    const int client_w =
        std::min(max_width - 2 * kDialogFramePx, std::max(text_px, buttons_px) + 2 * kMargin);
    const int text_w = client_w - 2 * kMargin;
    const int lines = std::max(1, (text_px + text_w - 1) / std::max(1, text_w));
    const int client_h = kMargin + lines * kLinePx + kMargin + kButtonH + kMargin;
    const int width = client_w + 2 * kDialogFramePx;
    const int height = client_h + 2 * kDialogFramePx + kCaptionPx;
    const int left = (s.screen_width - width) / 2, top = (s.screen_height - height) / 2;

    auto box = std::make_shared<Window>();
    box->kind = Kind::kMessageBox;
    box->class_name = u"MessageBox";
    box->style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
    box->owner = owner;
    box->thread_id = thread_id;
    box->text = caption;
    box->message = text;
    box->box_type = type;
    box->topmost = (type & MB_TOPMOST) != 0;
    box->base_x = kCharPx;
    box->base_y = kLinePx;
    box->rect = RECT{left, top, left + width, top + height};
    box->client =
        RECT{left + kDialogFramePx, top + kDialogFramePx + kCaptionPx,
             left + kDialogFramePx + client_w, top + kDialogFramePx + kCaptionPx + client_h};
    HWND hwnd = AddLocked(box);

    auto label = std::make_shared<Window>();
    label->kind = Kind::kStatic;
    label->class_name = u"Static";
    label->style = WS_CHILD | WS_VISIBLE | SS_LEFT;
    label->id = 0xFFFF;
    label->parent = hwnd;
    label->thread_id = thread_id;
    label->text = text;
    label->visible = true;
    label->rect = RECT{kMargin, kMargin, kMargin + text_w, kMargin + lines * kLinePx};
    box->children.push_back(AddLocked(label));

    int x = (client_w - buttons_px) / 2;
    const int y = client_h - kMargin - kButtonH;
    bool first = true;
    for (const BoxButton& b : buttons) {
        auto button = std::make_shared<Window>();
        button->kind = Kind::kButton;
        button->class_name = u"Button";
        button->style =
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | (first ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        button->id = b.id;
        button->parent = hwnd;
        button->thread_id = thread_id;
        button->text = b.caption;
        button->visible = true;
        button->rect = RECT{x, y, x + kButtonW, y + kButtonH};
        HWND child = AddLocked(button);
        box->children.push_back(child);
        if (first) box->focus = child;
        first = false;
        x += kButtonW + kMargin;
    }
    return hwnd;
}

}  // namespace

}  // namespace ce::window

using namespace ce::window;

CE_EXPORT INT_PTR DialogBoxIndirectParamW(HINSTANCE, LPCDLGTEMPLATEW dialog_template, HWND owner,
                                          DLGPROC procedure, LPARAM param) {
    if (!dialog_template || !procedure) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (owner && !Find(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    ce::automation::DialogTemplate t;
    if (!ReadTemplate(dialog_template, &t)) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    OwnQueue();
    HWND hwnd = Build(t, owner, procedure, GetCurrentThreadId());
    if (!hwnd) return -1;
    CountOwnWindow();
    Changed();
    bool owner_disabled = false;
    DisableOwner(owner, &owner_disabled);

    HWND first = NextTabStop(hwnd, nullptr);
    if (SendMessageW(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first)
        SetInitialFocus(first);
    INT_PTR result = 0;
    RunModal(
        hwnd,
        [hwnd] {
            auto w = Find(hwnd);
            if (w && !w->ended) Show(hwnd);
        },
        [&](bool completed) { result = Finish(hwnd, completed, owner, owner_disabled); });
    return result;
}

// Only records the result and wakes the loop. The window lives on until Finish reads the result
// and destroys it, so the dialog procedure can go on using the handle after this call.
CE_EXPORT BOOL EndDialog(HWND dialog, INT_PTR result) {
    DWORD thread_id = 0;
    {
        State& s = TheState();
        std::lock_guard guard(s.mutex);
        auto w = FindLocked(dialog);
        if (!w || !IsTopLevel(w->kind)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        w->ended = true;
        w->result = result;
        // Copied under the lock so that the message can be posted after its release. It is the
        // dialog's thread that must wake, which need not be the calling one.
        thread_id = w->thread_id;
    }
    // Wakes the dialog's loop, which looks at the flag after each message.
    PostThreadMessageW(thread_id, WM_NULL, 0, 0);
    return TRUE;
}

CE_EXPORT int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    if (owner && !Find(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    OwnQueue();
    HWND hwnd = BuildBox(owner, text ? std::u16string(text) : std::u16string(),
                         caption ? std::u16string(caption) : std::u16string(u"Error"), type,
                         GetCurrentThreadId());
    CountOwnWindow();
    Changed();
    bool owner_disabled = false;
    DisableOwner(owner, &owner_disabled);
    INT_PTR result = 0;
    RunModal(
        hwnd, [hwnd] { Show(hwnd); },
        [&](bool completed) { result = Finish(hwnd, completed, owner, owner_disabled); });
    return static_cast<int>(result);
}
