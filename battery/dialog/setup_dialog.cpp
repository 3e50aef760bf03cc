// The setup dialog's procedure. The values shown and taken survive between showings; the
// gauge is read and set through "BAT1:" with the private codes, a fresh handle for each
// message. The only way out of the dialog is OK with valid input: Cancel, Escape and the
// close box do nothing, and a dialog that loses the foreground takes it back.
#include "battery/dialog/setup_dialog.h"

#include "battery/gauge/gauge_control.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/resources.h"

namespace {

using namespace charge_form;

// Both limits are inclusive: 1000 and 5000 pass, 999 and 5001 do not. kCapacityRange repeats them
// for the up-down control, so change them together.
constexpr DWORD kMinCapacity = 1000;
constexpr DWORD kMaxCapacity = 5000;
constexpr DWORD kMaxPercent = 100;
constexpr DWORD kFallbackPercent = 50;
constexpr DWORD kFullPercent = 100;
constexpr DWORD kLowPercent = 10;
// UDM_SETRANGE's lParam: maximum in the low word, minimum in the high word.
constexpr LPARAM kChargeRange = 100;          // 0 to 100
// 0x1388 in the low word is 5000 and 0x03E8 in the high word is 1000. This limits the arrows;
// Accept checks what was typed.
constexpr LPARAM kCapacityRange = 0x03E81388;  // 1000 to 5000
constexpr int kMessageChars = 256;

// Query ignores failures, so these starting values are what the first showing displays if the
// gauge cannot be reached.
DWORD DialogCapacity = 4000;
DWORD DialogChargePercent = 50;
// Control id of the chosen radio button; InitDialog sets it back to kRestoreSaved for each
// showing.
LONG DialogSelection = 0;
UDACCEL CapacityAccel[3] = {};
WCHAR DialogMessageText[kMessageChars] = {};
// Owns at most one reference to the library: InitDialog replaces it, ReleaseDialogResources drops
// it.
HMODULE DialogResources = nullptr;

// "BAT1:" as an application opens it; not checked, a failed open only makes the control
// codes fail.
HANDLE OpenBattery() {
    return CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// The result is dropped, so `*value` must hold a usable default before the call.
void Query(HANDLE battery, DWORD code, DWORD* value) {
    DWORD returned = 0;
    DeviceIoControl(battery, code, nullptr, 0, value, sizeof *value, &returned, nullptr);
}

// A null `value` sends the code with an empty input buffer, as GAUGE_RESTORE_CHARGE needs here.
void Apply(HANDLE battery, DWORD code, DWORD* value) {
    DWORD returned = 0;
    DeviceIoControl(battery, code, value, value ? sizeof *value : 0, nullptr, 0, &returned, nullptr);
}

void Show(HWND window, int id, DWORD value) {
    SetDlgItemInt(window, id, value, FALSE);
}

BOOL InitDialog(HWND window) {
    // A fresh load for the message string; the earlier one is given back, so that showings
    // do not pile up references to the library.
    HMODULE resources = LoadLibraryW(u"ChargeForm.dll");
    // The new reference is taken before the old one is dropped, so this swap cannot unload the
    // library in between.
    if (DialogResources) FreeLibrary(DialogResources);
    DialogResources = resources;

    const int screen_w = GetSystemMetrics(SM_CXSCREEN);
    const int screen_h = GetSystemMetrics(SM_CYSCREEN);
    RECT rect{};
    GetWindowRect(window, &rect);
    // Centres the window: one 300 wide on a screen 800 wide gets x = (800 - 300) / 2 = 250.
    const int x = (screen_w - (rect.right - rect.left)) / 2;
    const int y = (screen_h - (rect.bottom - rect.top)) / 2;
    SetWindowPos(window, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE);

    HANDLE battery = OpenBattery();
    DWORD vehicle = 0;
    Query(battery, GAUGE_GET_VEHICLE, &vehicle);
    SendDlgItemMessageW(window, kVehicle, BM_SETCHECK, vehicle, 0);
    Query(battery, GAUGE_GET_CAPACITY, &DialogCapacity);
    Query(battery, GAUGE_GET_PERCENT, &DialogChargePercent);
    CloseHandle(battery);

    // Only the charge is replaced when out of range: a reported 255 shows as 50. The capacity is
    // shown as reported and is checked on OK.
    if (DialogChargePercent > kMaxPercent) DialogChargePercent = kFallbackPercent;
    Show(window, kChargeField, DialogChargePercent);
    Show(window, kCapacityField, DialogCapacity);

    SendDlgItemMessageW(window, kRestoreSaved, BM_SETCHECK, BST_CHECKED, 0);
    // BM_SETCHECK sends no click notification, so the selection has to be recorded by hand to
    // match the button.
    DialogSelection = kRestoreSaved;

    SendDlgItemMessageW(window, kChargeSpin, UDM_SETRANGE, 0, kChargeRange);
    SendDlgItemMessageW(window, kCapacitySpin, UDM_SETRANGE, 0, kCapacityRange);
    // Pairs of seconds held and step: 50 at once, 200 after 2 seconds, 500 after 5. The control
    // expects them in ascending order of time.
    CapacityAccel[0] = UDACCEL{0, 50};
    CapacityAccel[1] = UDACCEL{2, 200};
    CapacityAccel[2] = UDACCEL{5, 500};
    SendDlgItemMessageW(window, kCapacitySpin, UDM_SETACCEL, 3,
                        reinterpret_cast<LPARAM>(CapacityAccel));
    return TRUE;
}

// Changes only what the fields show. DialogChargePercent is left alone, so with 63 stored, kFull
// shows 100 and a return to kRestoreSaved shows 63 again. The early return makes a repeated
// notification harmless.
void SelectPreset(HWND window, int id) {
    if (DialogSelection == id) return;
    EnableCustomFields(window, FALSE);
    const DWORD shown = id == kRestoreSaved ? DialogChargePercent
                        : id == kFull       ? kFullPercent
                                            : kLowPercent;
    Show(window, kChargeField, shown);
    Show(window, kCapacityField, DialogCapacity);
    DialogSelection = id;
}

// Leaves the numbers as they stand, so editing starts from what the last preset showed, for
// example 100 after kFull.
void SelectCustom(HWND window) {
    if (DialogSelection == kCustom) return;
    EnableCustomFields(window, TRUE);
    DialogSelection = kCustom;
}

void ApplyVehicle(HWND window) {
    HANDLE battery = OpenBattery();
    DWORD checked = static_cast<DWORD>(SendDlgItemMessageW(window, kVehicle, BM_GETCHECK, 0, 0));
    Apply(battery, GAUGE_SET_VEHICLE, &checked);
    CloseHandle(battery);
}

// Overwrites both stored values even when a field cannot be read: GetDlgItemInt then returns 0 and
// clears the flag. Only the flag tells an empty field from a typed 0.
void ReadFields(HWND window, BOOL* capacity_read, BOOL* percent_read) {
    DialogCapacity = GetDlgItemInt(window, kCapacityField, capacity_read, FALSE);
    DialogChargePercent = GetDlgItemInt(window, kChargeField, percent_read, FALSE);
}

// Checks both fields whichever radio button is chosen. Invalid input never reaches the gauge: the
// fields are corrected where possible, the message is shown and the dialog stays open for another
// OK.
void Accept(HWND window) {
    BOOL capacity_read = FALSE, percent_read = FALSE;
    ReadFields(window, &capacity_read, &percent_read);
    const bool valid = capacity_read && percent_read && DialogChargePercent <= kMaxPercent &&
                       DialogCapacity >= kMinCapacity && DialogCapacity <= kMaxCapacity;
    if (!valid) {
        if (DialogChargePercent > kMaxPercent) {
            DialogChargePercent = kMaxPercent;
            Show(window, kChargeField, DialogChargePercent);
        }
        // An unreadable capacity arrives as 0 and so becomes 1000; 6000 becomes 5000. An
        // unreadable charge is also 0, but that is within range, so its field keeps its text and
        // only the message appears.
        if (DialogCapacity < kMinCapacity) {
            DialogCapacity = kMinCapacity;
            Show(window, kCapacityField, DialogCapacity);
        } else if (DialogCapacity > kMaxCapacity) {
            DialogCapacity = kMaxCapacity;
            Show(window, kCapacityField, DialogCapacity);
        }
        LoadStringW(DialogResources, kInvalidInputText, DialogMessageText, kMessageChars);
        MessageBoxW(window, DialogMessageText, u"", MB_OK);
        return;
    }

    HANDLE battery = OpenBattery();
    switch (DialogSelection) {
        case kRestoreSaved:
            Apply(battery, GAUGE_RESTORE_CHARGE, nullptr);
            break;
        // The presets send the charge alone; the capacity in the field does not go to the gauge.
        // Storing the percentage first gives Apply a variable to point at.
        case kFull:
            DialogChargePercent = kFullPercent;
            Apply(battery, GAUGE_SET_PERCENT, &DialogChargePercent);
            break;
        case kLow:
            DialogChargePercent = kLowPercent;
            Apply(battery, GAUGE_SET_PERCENT, &DialogChargePercent);
            break;
        case kCustom: {
            BOOL ignored_capacity = FALSE, ignored_percent = FALSE;
            // The read flags can be ignored because the clamps below bring any result into range,
            // a failed capacity read (0) becoming 1000.
            ReadFields(window, &ignored_capacity, &ignored_percent);
            if (DialogChargePercent > kMaxPercent) DialogChargePercent = kMaxPercent;
            if (DialogCapacity < kMinCapacity) DialogCapacity = kMinCapacity;
            if (DialogCapacity > kMaxCapacity) DialogCapacity = kMaxCapacity;
            Apply(battery, GAUGE_SET_CAPACITY, &DialogCapacity);
            Apply(battery, GAUGE_SET_PERCENT, &DialogChargePercent);
            break;
        }
        default:
            break;
    }
    CloseHandle(battery);
    EndDialog(window, 0);
}

}  // namespace

// Each field is switched together with its up-down control, so that a preset's numbers can be
// changed neither by typing nor by the arrows.
void EnableCustomFields(HWND window, BOOL enable) {
    EnableWindow(GetDlgItem(window, kChargeField), enable);
    EnableWindow(GetDlgItem(window, kChargeSpin), enable);
    EnableWindow(GetDlgItem(window, kCapacityField), enable);
    EnableWindow(GetDlgItem(window, kCapacitySpin), enable);
}

void ReleaseDialogResources() {
    if (DialogResources) FreeLibrary(DialogResources);
    // Cleared so that a second call, or a later InitDialog, does not free the same reference
    // twice.
    DialogResources = nullptr;
}

INT_PTR SetupDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            return InitDialog(window);
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) SetForegroundWindow(window);
            return TRUE;
        case WM_COMMAND:
            // Only the control id is looked at, not the notification code in the high word.
            // Notifications from the edit fields, such as those that Show causes, therefore end in
            // the default case.
            switch (LOWORD(wParam)) {
                case kRestoreSaved:
                case kFull:
                case kLow:
                    SelectPreset(window, LOWORD(wParam));
                    break;
                case kCustom:
                    SelectCustom(window);
                    break;
                case kVehicle:
                    ApplyVehicle(window);
                    break;
                case kOk:
                    Accept(window);
                    break;
                default:
                    break;  // IDCANCEL included: the dialog is not to be cancelled
            }
            return TRUE;
        default:
            return FALSE;
    }
}
