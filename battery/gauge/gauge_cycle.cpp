// RunGaugeCycle: one gauge cycle on the driver's own state, under GaugeLock from its first
// step to the log line, with the board, the registry and the system programs behind it.
#include "battery/gauge/gauge_cycle.h"
#include "battery/board/board.h"
#include "battery/gauge/battery_log.h"
#include "battery/gauge/cycle_core.h"
#include "battery/gauge/gauge.h"
#include "battery/gauge/settings.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/power.h"
#include "ce/process.h"

namespace {

// Gives GaugeCycleSteps its hands on the board, registry, backlight and system programs, and runs
// it against the driver's global state. The steps call back through the CycleEnv interface, so
// each override below executes inside the cycle, on the thread that already holds GaugeLock. The
// packet they obtain comes back to RunGaugeCycle, which passes it on to the log.
constexpr LPCWSTR kBacklightDevice = u"BKL1:";
constexpr DWORD kBacklightExternalPowerCode = 6;
constexpr LPCWSTR kControlPanel = u"ctlpnl.exe";
constexpr char16_t kControlPanelArgs[] = u"cplmain,3,3";

class DriverCycleEnv final : public CycleEnv {
  public:
    bool AcOnline() override { return AcSensePresent(); }

    void SignalUserActivity() override {
        // The handle can be null, and the signal is then skipped while the cycle goes on.
        if (Gauge.UserActivityEvent) EventModify(Gauge.UserActivityEvent, EVENT_SET);
    }

    void NotifyBacklight(DWORD external_power) override {
        HANDLE backlight =
            CreateFileW(kBacklightDevice, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // A backlight device that cannot be opened just loses the notification; nothing is
        // reported to the cycle.
        if (backlight == INVALID_HANDLE_VALUE || backlight == nullptr) return;
        DWORD input = external_power;
        DWORD returned = 0;
        DeviceIoControl(backlight, kBacklightExternalPowerCode, &input, sizeof input, nullptr, 0,
                        &returned, nullptr);
        CloseHandle(backlight);
    }

    bool ReadPacket(PicPacket& out) override { return ReadPicPacket(out); }

    bool PublishPicVersion(WORD version) override { return WritePicVersion(version); }

    void StoreSharedPageVersion(BYTE major, BYTE minor) override {
        WriteSharedPageByte(board::kSharedPagePicMajor, major);
        WriteSharedPageByte(board::kSharedPagePicMinor, minor);
    }

    void SaveCharge(LONG charge) override { WriteChargeValue(charge); }
    void SaveChargeValid(bool calibrated) override { WriteChargeValid(calibrated); }
    // The leading :: picks the free function of settings.h; without it the member would call
    // itself without end. The same holds for ReadSavedCharge.
    DWORD ReadChargeForm() override { return ::ReadChargeForm(); }
    LONG ReadSavedCharge() override { return ::ReadSavedCharge(); }

    // A critical section may be entered again by the thread that owns it, so this nests inside the
    // cycle's own hold instead of deadlocking. The leave undoes only the inner entry; GaugeLock
    // stays held afterwards.
    void WithNestedLock(void (*change)(void* context), void* context) override {
        EnterCriticalSection(&GaugeLock);
        change(context);
        LeaveCriticalSection(&GaugeLock);
    }

    void SignalDialogRequest() override {
        if (Gauge.DialogRequestEvent) EventModify(Gauge.DialogRequestEvent, EVENT_SET);
    }

    void StartControlPanel() override {
        // CreateProcessW may modify its command line, so it gets a writable copy of the constant.
        // The array has 12 elements, 11 characters plus the terminator, which the loop copies too.
        WCHAR args[sizeof kControlPanelArgs / sizeof kControlPanelArgs[0]];
        for (size_t i = 0; i < sizeof args / sizeof args[0]; ++i) args[i] = kControlPanelArgs[i];
        PROCESS_INFORMATION info{};
        if (CreateProcessW(kControlPanel, args, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           nullptr, &info)) {
            // Closing the handles does not end the program; keeping them would leak two at each
            // start.
            if (info.hThread) CloseHandle(info.hThread);
            if (info.hProcess) CloseHandle(info.hProcess);
        }
    }

    void RequestSuspend() override { PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0); }
};

}  // namespace

void RunGaugeCycle() {
    EnterCriticalSection(&GaugeLock);
    DriverCycleEnv env;
    // A cycle without a packet logs zeros in the PIC columns.
    PicPacket packet{};
    const bool have_packet = GaugeCycleSteps(Gauge, PowerStatus, env, packet);
    WriteLogLine(have_packet, packet);
    LeaveCriticalSection(&GaugeLock);
}
