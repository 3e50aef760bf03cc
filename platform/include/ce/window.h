// The window system as a driver's user interface sees it: windows with handles, a message
// queue per thread, sent and posted messages, modal dialogs built from dialog templates,
// the standard controls (push button, radio button, check box, edit field, static text,
// up-down control) and message boxes, and the screen's metrics.
//
// The window system is headless: nothing is drawn. Windows keep the state a screen would
// show (text, check state, enabled state, position), and input comes from the automation
// interface of tests and front ends, which drivers do not see. A thread in a modal loop
// (DialogBoxIndirectParamW, MessageBoxW, GetMessageW) waits for input as a platform wait,
// so under the virtual clock it counts as blocked.
//
//   HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(201), RT_DIALOG);
//   auto* form = static_cast<LPCDLGTEMPLATEW>(LoadResource(module, found));
//   INT_PTR result = DialogBoxIndirectParamW(module, form, GetDesktopWindow(), Proc, 0);
#pragma once

#include "ce/types.h"
#include "ce/window_styles.h"

using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

// A dialog template's fixed header and item header, as the resource compiler writes them
// (2-byte packing); the variable-length parts follow each in memory.
#pragma pack(push, 2)
struct DLGTEMPLATE {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    SHORT x;
    SHORT y;
    SHORT cx;
    SHORT cy;
};
struct DLGITEMTEMPLATE {
    DWORD style;
    DWORD dwExtendedStyle;
    SHORT x;
    SHORT y;
    SHORT cx;
    SHORT cy;
    WORD id;
};
#pragma pack(pop)
static_assert(sizeof(DLGTEMPLATE) == 18);
static_assert(sizeof(DLGITEMTEMPLATE) == 18);
using LPCDLGTEMPLATEW = const DLGTEMPLATE*;

// Dialog procedure: TRUE for a message it handled, FALSE to leave it to the dialog manager.
using DLGPROC = INT_PTR (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// One step of an up-down control's acceleration: after nSec seconds of holding an arrow,
// each step moves the position by nInc.
struct UDACCEL {
    UINT nSec;
    UINT nInc;
};

// ---- Message words ---------------------------------------------------------------------

constexpr WORD LOWORD(UINT_PTR value) {
    return static_cast<WORD>(value & 0xFFFF);
}
constexpr WORD HIWORD(UINT_PTR value) {
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
    return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
    return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

// ---- Messages --------------------------------------------------------------------------

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;  // the first of the messages a program defines for itself

// WM_ACTIVATE, low word of wParam.
constexpr WORD WA_INACTIVE = 0;
constexpr WORD WA_ACTIVE = 1;
constexpr WORD WA_CLICKACTIVE = 2;

// WM_SYSCOMMAND.
constexpr WPARAM SC_CLOSE = 0xF060;

// Dialog manager.
constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr WORD DC_HASDEFID = 0x534B;

// Buttons.
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_CLICK = 0x00F5;
constexpr WPARAM BST_UNCHECKED = 0;
constexpr WPARAM BST_CHECKED = 1;
constexpr WPARAM BST_INDETERMINATE = 2;
constexpr WORD BN_CLICKED = 0;

// Edit fields.
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;
constexpr WORD EN_CHANGE = 0x0300;

// Up-down controls.
constexpr UINT UDM_SETRANGE = WM_USER + 101;  // lParam: maximum in the low word, minimum high
constexpr UINT UDM_GETRANGE = WM_USER + 102;
constexpr UINT UDM_SETPOS = WM_USER + 103;
constexpr UINT UDM_GETPOS = WM_USER + 104;
constexpr UINT UDM_SETBUDDY = WM_USER + 105;
constexpr UINT UDM_GETBUDDY = WM_USER + 106;
constexpr UINT UDM_SETACCEL = WM_USER + 107;  // wParam: count, lParam: UDACCEL array
constexpr UINT UDM_GETACCEL = WM_USER + 108;

// Virtual keys.
constexpr WPARAM VK_BACK = 0x08;
constexpr WPARAM VK_TAB = 0x09;
constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_ESCAPE = 0x1B;
constexpr WPARAM VK_SPACE = 0x20;
constexpr WPARAM VK_LEFT = 0x25;
constexpr WPARAM VK_UP = 0x26;
constexpr WPARAM VK_RIGHT = 0x27;
constexpr WPARAM VK_DOWN = 0x28;

// PeekMessageW.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// ---- Window placement ------------------------------------------------------------------

inline HWND const HWND_TOP = reinterpret_cast<HWND>(static_cast<intptr_t>(0));
inline HWND const HWND_BOTTOM = reinterpret_cast<HWND>(static_cast<intptr_t>(1));
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;

// ---- System metrics ----------------------------------------------------------------------

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXBORDER = 5;
constexpr int SM_CYBORDER = 6;
constexpr int SM_CXDLGFRAME = 7;
constexpr int SM_CYDLGFRAME = 8;

// ---- Message boxes ---------------------------------------------------------------------

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_TOPMOST = 0x00040000;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// ---- Errors of the window system ---------------------------------------------------------

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_INVALID_DATA = 13;

// ---- Calls -------------------------------------------------------------------------------

// The screen as one window; its rectangle is (0, 0, width, height).
CE_EXPORT HWND GetDesktopWindow();
// SM_CXSCREEN and SM_CYSCREEN are the board's screen size; 0 for an unknown index.
CE_EXPORT int GetSystemMetrics(int index);

// Runs a modal dialog from a template in memory: builds the dialog and its controls, sends
// WM_INITDIALOG with `param`, shows the dialog and runs its message loop on the calling
// thread until EndDialog. Returns EndDialog's result; -1 with a last error when the
// template cannot be read (ERROR_INVALID_DATA), names a control class the window system
// does not have (ERROR_CANNOT_FIND_WND_CLASS), or the procedure is missing. A WM_QUIT that
// reaches the loop ends the dialog with 0 and is posted again for the caller's loop.
CE_EXPORT INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialog_template,
                                          HWND owner, DLGPROC procedure, LPARAM param);
// Ends a modal dialog once its procedure returns; the result is DialogBox's.
CE_EXPORT BOOL EndDialog(HWND dialog, INT_PTR result);
// A modal message box owned by `owner` (disabled while the box is up); returns the id of
// the button that closed it (IDOK, IDCANCEL, IDYES, IDNO), 0 when a WM_QUIT ended it.
CE_EXPORT int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

CE_EXPORT HWND GetDlgItem(HWND dialog, int id);
CE_EXPORT int GetDlgCtrlID(HWND control);
CE_EXPORT LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam,
                                      LPARAM lParam);
CE_EXPORT BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed);
// Reads the field as a decimal number: leading and trailing spaces are allowed, anything
// else (no digits, a sign on an unsigned read, other characters, an overflow) gives 0 and
// *translated FALSE.
CE_EXPORT UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed);
CE_EXPORT BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
CE_EXPORT UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int capacity);
CE_EXPORT BOOL SetWindowTextW(HWND window, LPCWSTR text);
CE_EXPORT int GetWindowTextW(HWND window, LPWSTR buffer, int capacity);

// Returns whether the window was disabled before.
CE_EXPORT BOOL EnableWindow(HWND window, BOOL enable);
CE_EXPORT BOOL IsWindowEnabled(HWND window);
CE_EXPORT BOOL IsWindow(HWND window);
CE_EXPORT BOOL IsWindowVisible(HWND window);
// Screen coordinates of the whole window, frame and caption included.
CE_EXPORT BOOL GetWindowRect(HWND window, LPRECT rect);
CE_EXPORT BOOL GetClientRect(HWND window, LPRECT rect);
// Moves (and sizes) a window and places it in the z-order: HWND_TOPMOST keeps it above
// every window that is not top-most, HWND_NOTOPMOST takes that away.
CE_EXPORT BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy,
                            UINT flags);
// Activates the window: the one active before receives WM_ACTIVATE with WA_INACTIVE, the
// new one WM_ACTIVATE with WA_ACTIVE. A disabled window with a modal message box over it
// hands the activation to the box.
CE_EXPORT BOOL SetForegroundWindow(HWND window);
CE_EXPORT HWND GetForegroundWindow();
CE_EXPORT HWND SetFocus(HWND window);
CE_EXPORT HWND GetFocus();

// Runs the window's procedure on the window's thread and returns its result; a caller on
// another thread waits for it (as a platform wait). 0 for a window that does not exist.
CE_EXPORT LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message for the window's thread and returns at once; a null window posts to
// the calling thread.
CE_EXPORT BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no message queue yet.
CE_EXPORT BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam);
CE_EXPORT void PostQuitMessage(int exit_code);
// Gives the calling thread its message queue (on first call) and looks for a queued
// message without waiting.
CE_EXPORT BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove);
// Waits for the next message; FALSE for WM_QUIT.
CE_EXPORT BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last);
CE_EXPORT BOOL TranslateMessage(const MSG* message);
CE_EXPORT LRESULT DispatchMessageW(const MSG* message);
// Dialog keyboard handling for a modeless loop: Escape, Enter, Tab and arrow keys.
CE_EXPORT BOOL IsDialogMessageW(HWND dialog, LPMSG message);
