// The one gauge state, the live power-status record and their lock, with the start-up and
// shut-down steps that touch only them.
#include <new>

#include "battery/gauge/gauge.h"
#include "battery/gauge/pic_link.h"
#include "ce/kernel.h"

GaugeState Gauge;
PowerStatusRecord PowerStatus{};
CRITICAL_SECTION GaugeLock{};
PowerFailSettings PowerFail{};

void InitPowerStatusRecord() {
    PowerStatus.Reserved1 = 0;
    PowerStatus.BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
    PowerStatus.BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    PowerStatus.Reserved2 = 0;
    PowerStatus.BackupBatteryFlag = BATTERY_FLAG_UNKNOWN;
    PowerStatus.BackupBatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
    PowerStatus.Reserved3 = 0;
    PowerStatus.BackupBatteryLifeTime = BATTERY_LIFE_UNKNOWN;
    PowerStatus.BackupBatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    PowerStatus.BatterymAHourConsumed = 0;
    PowerStatus.BackupBatteryVoltage = 0;
}

void CloseGaugeResources() {
    if (Gauge.PicPort != INVALID_HANDLE_VALUE && Gauge.PicPort != nullptr)
        CloseHandle(Gauge.PicPort);
    if (Gauge.UserActivityEvent) CloseHandle(Gauge.UserActivityEvent);
    if (Gauge.DialogRequestEvent) CloseHandle(Gauge.DialogRequestEvent);
    ForgetPicPortSettings();
    // Back to the values at load: a later start-up in the same process begins afresh.
    Gauge.~GaugeState();
    new (&Gauge) GaugeState();
    PowerStatus = PowerStatusRecord{};
    PowerFail = PowerFailSettings{};
}
