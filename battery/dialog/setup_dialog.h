// The battery setup dialog: when the gauge asks for the charge level (it signals
// Gauge.DialogRequestEvent), the dialog host thread shows ChargeForm's template for the
// screen's shape, and the user keeps the saved charge, declares the pack full or low,
// enters capacity and charge, or switches vehicle mode. The dialog reaches the gauge only
// through "BAT1:" and the private codes 1 to 7, as any application would.
//
//   HANDLE host = CreateThread(nullptr, 0, DialogHostThread, nullptr, 0, &host_id);
//   ...
//   EventModify(ServicesStopEvent, EVENT_SET);          // shut-down: the thread ends,
//   PostThreadMessageW(host_id, WM_QUIT, 0, 0);         // an open dialog with it
#pragma once

#include "ce/types.h"
#include "ce/window.h"

// Control ids of ChargeForm's templates.
namespace charge_form {
constexpr int kOk = IDOK;
constexpr int kRestoreSaved = 1000;  // radio: keep the charge the gauge saved
constexpr int kFull = 1001;          // radio: the pack is full (100 %)
constexpr int kLow = 1002;           // radio: the pack is low (10 %)
constexpr int kCustom = 1003;        // radio: capacity and charge as entered
constexpr int kChargeField = 1004;   // charge in percent, 0 to 100
constexpr int kChargeSpin = 1005;
constexpr int kCapacityField = 1006;  // capacity in mAh, 1000 to 5000
constexpr int kCapacitySpin = 1007;
constexpr int kVehicle = 1008;  // check box: vehicle mode, applied at once
constexpr WORD kLandscapeTemplate = 201;
constexpr WORD kPortraitTemplate = 202;
constexpr WORD kInvalidInputText = 1;
}  // namespace charge_form

// Waits for the gauge's requests and shows the dialog modally for each; a request made
// while the dialog is open gives one more showing. Ends on ServicesStopEvent; a WM_QUIT
// posted to it ends an open dialog first.
DWORD DialogHostThread(LPVOID unused);
// The dialog procedure of ChargeForm's templates.
INT_PTR SetupDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Enables or disables the charge and capacity fields and their up-down controls.
void EnableCustomFields(HWND window, BOOL enable);
// Gives back the resource library the procedure loaded; the host thread calls it when it
// ends.
void ReleaseDialogResources();
