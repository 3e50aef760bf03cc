// The platform's battery interface: the power-status records that the power manager and
// applications read from the battery driver, and the battery control codes.
//
//   SYSTEM_POWER_STATUS_EX2 status{};
//   DWORD refresh = 0, returned = 0;
//   DeviceIoControl(bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh, sizeof refresh,
//                   &status, sizeof status, &returned, nullptr);
#pragma once

#include <cstddef>

#include "ce/kernel.h"
#include "ce/types.h"

constexpr DWORD FILE_DEVICE_BATTERY = 0x29;
constexpr DWORD IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX =
    CTL_CODE(FILE_DEVICE_BATTERY, 0x100, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2 =
    CTL_CODE(FILE_DEVICE_BATTERY, 0x101, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_BATTERY_GETLIFETIMEINFO =
    CTL_CODE(FILE_DEVICE_BATTERY, 0x102, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_BATTERY_GETLEVELS =
    CTL_CODE(FILE_DEVICE_BATTERY, 0x103, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_BATTERY_SUPPORTSCHANGENOTIFICATION =
    CTL_CODE(FILE_DEVICE_BATTERY, 0x104, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_BATTERY_POSTTIMECHANGE =
    CTL_CODE(FILE_DEVICE_BATTERY, 0x105, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX == 0x290400);
static_assert(IOCTL_BATTERY_POSTTIMECHANGE == 0x290414);

constexpr BYTE AC_LINE_OFFLINE = 0x00;
constexpr BYTE AC_LINE_ONLINE = 0x01;
constexpr BYTE AC_LINE_BACKUP_POWER = 0x02;
constexpr BYTE AC_LINE_UNKNOWN = 0xFF;

constexpr BYTE BATTERY_FLAG_HIGH = 0x01;
constexpr BYTE BATTERY_FLAG_LOW = 0x02;
constexpr BYTE BATTERY_FLAG_CRITICAL = 0x04;
constexpr BYTE BATTERY_FLAG_CHARGING = 0x08;
constexpr BYTE BATTERY_FLAG_NO_BATTERY = 0x80;
constexpr BYTE BATTERY_FLAG_UNKNOWN = 0xFF;
constexpr BYTE BATTERY_PERCENTAGE_UNKNOWN = 0xFF;
constexpr DWORD BATTERY_LIFE_UNKNOWN = 0xFFFFFFFFu;

constexpr BYTE BATTERY_CHEMISTRY_ALKALINE = 0x01;
constexpr BYTE BATTERY_CHEMISTRY_NICD = 0x02;
constexpr BYTE BATTERY_CHEMISTRY_NIMH = 0x03;
constexpr BYTE BATTERY_CHEMISTRY_LION = 0x04;
constexpr BYTE BATTERY_CHEMISTRY_LIPOLY = 0x05;
constexpr BYTE BATTERY_CHEMISTRY_UNKNOWN = 0xFF;

// The first 24 bytes of the extended record.
struct SYSTEM_POWER_STATUS_EX {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE Reserved1;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
};
static_assert(sizeof(SYSTEM_POWER_STATUS_EX) == 24);

struct SYSTEM_POWER_STATUS_EX2 {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE Reserved1;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
    DWORD BatteryVoltage;
    LONG BatteryCurrent;
    LONG BatteryAverageCurrent;
    DWORD BatteryAverageInterval;
    LONG BatterymAHourConsumed;
    LONG BatteryTemperature;
    DWORD BackupBatteryVoltage;
    BYTE BatteryChemistry;
};
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == 56);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryVoltage) == 24);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryTemperature) == 44);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryChemistry) == 52);

struct BATTERY_LIFETIME_INFO {
    SYSTEMTIME stLastChange;
    DWORD cmsCurrentUsage;
    DWORD cmsPreviousUsage;
};
static_assert(sizeof(BATTERY_LIFETIME_INFO) == 24);
