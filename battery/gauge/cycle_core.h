// One gauge cycle as a pure step over the gauge state and the power-status record, with
// every effect on the outside world (the PIC, the registry, the backlight, the power
// manager, the control panel) behind CycleEnv. RunGaugeCycle runs it on the driver's
// state under GaugeLock; tests run it on their own state with a recording environment.
//
//   struct Recorder : CycleEnv { ... };
//   GaugeState state; PowerStatusRecord record{};
//   PicPacket packet{};
//   bool have = GaugeCycleSteps(state, record, recorder, packet);
#pragma once

#include "battery/gauge/gauge.h"
#include "battery/gauge/pic_link.h"

class CycleEnv {
  public:
    virtual ~CycleEnv() = default;
    // GPIO 9 reads low: external power is present.
    virtual bool AcOnline() = 0;
    virtual void SignalUserActivity() = 0;
    // Backlight driver control code 6 with the 4-byte input 1 (power came) or 0 (went).
    virtual void NotifyBacklight(DWORD external_power) = 0;
    virtual bool ReadPacket(PicPacket& out) = 0;
    // Registry "PICVersion"; true when the write succeeded.
    virtual bool PublishPicVersion(WORD version) = 0;
    // Bytes 253 and 254 of the shared page (only called on MX boards).
    virtual void StoreSharedPageVersion(BYTE major, BYTE minor) = 0;
    virtual void SaveCharge(LONG charge) = 0;
    virtual void SaveChargeValid(bool calibrated) = 0;
    // Registry "ChargeForm", 1 when it cannot be read.
    virtual DWORD ReadChargeForm() = 0;
    // Registry "Charge", or half the pack when it cannot be read.
    virtual LONG ReadSavedCharge() = 0;
    // Runs `change` with the state lock taken once more (it is already held).
    virtual void WithNestedLock(void (*change)(void* context), void* context) = 0;
    virtual void SignalDialogRequest() = 0;
    // "ctlpnl.exe" with the command line "cplmain,3,3".
    virtual void StartControlPanel() = 0;
    // PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0).
    virtual void RequestSuspend() = 0;
};

// Runs the steps of one gauge cycle up to the log line; returns whether a packet arrived
// (it is in `packet`, which is left as given otherwise).
bool GaugeCycleSteps(GaugeState& g, PowerStatusRecord& record, CycleEnv& env, PicPacket& packet);
