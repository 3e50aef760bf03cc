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

// Defines the control codes a caller sends to a battery device, the byte and DWORD values that
// appear in the replies, and the records that carry them. A code selects the request through
// DeviceIoControl, and the matching record is the buffer that both sides read by offset. The
// shorter status record is a prefix of the longer one, so the two must change together.
// Compile-time checks fix the numeric codes at both ends of the range and the place of every
// field, so a change that would break binary compatibility stops the build.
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
// CTL_CODE puts the device type in bits 16 and up and the function number at bit 2; the buffered
// method and any-access values add zero. So 0x29 << 16 is 0x290000, 0x100 << 2 is 0x400, and
// together they give 0x290400.
static_assert(IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX == 0x290400);
// Function 0x105 shifted left by two is 0x414. Consecutive functions therefore differ by 4 in the
// final code, not by 1.
static_assert(IOCTL_BATTERY_POSTTIMECHANGE == 0x290414);

// These are whole values, not bits. Compare for equality: a plain non-zero test would also take
// backup power and unknown for online.
constexpr BYTE AC_LINE_OFFLINE = 0x00;
constexpr BYTE AC_LINE_ONLINE = 0x01;
constexpr BYTE AC_LINE_BACKUP_POWER = 0x02;
constexpr BYTE AC_LINE_UNKNOWN = 0xFF;

constexpr BYTE BATTERY_FLAG_HIGH = 0x01;
constexpr BYTE BATTERY_FLAG_LOW = 0x02;
constexpr BYTE BATTERY_FLAG_CRITICAL = 0x04;
constexpr BYTE BATTERY_FLAG_CHARGING = 0x08;
constexpr BYTE BATTERY_FLAG_NO_BATTERY = 0x80;
// Unknown has every bit set, so it must be ruled out before single flags are tested; otherwise
// 0xFF & 0x08 reads as charging.
constexpr BYTE BATTERY_FLAG_UNKNOWN = 0xFF;
// Lies outside 0 to 100, so check for it before using the byte as a percentage.
constexpr BYTE BATTERY_PERCENTAGE_UNKNOWN = 0xFF;
constexpr DWORD BATTERY_LIFE_UNKNOWN = 0xFFFFFFFFu;

// Chemistries are consecutive codes and cannot be combined or masked: 0x03 is NiMH, not alkaline
// together with NiCd.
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
    // Fills the fourth byte, so the DWORD that follows falls on offset 4 without hidden padding.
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
// Sizes and offsets as the device's 32-bit headers lay the records out: callers and the
// power manager exchange them byte for byte.
static_assert(sizeof(SYSTEM_POWER_STATUS_EX) == 24);
// The size check alone would miss two swapped fields of equal width, so each offset is pinned as
// well.
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, ACLineStatus) == 0);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BatteryFlag) == 1);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BatteryLifePercent) == 2);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, Reserved1) == 3);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BatteryLifeTime) == 4);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BatteryFullLifeTime) == 8);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, Reserved2) == 12);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryFlag) == 13);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryLifePercent) == 14);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, Reserved3) == 15);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryLifeTime) == 16);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryFullLifeTime) == 20);

// Repeats the shorter record's fields in the same order before adding its own from offset 24. A
// field inserted ahead of BatteryVoltage would break that shared prefix.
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
    // Signed, unlike the voltage, so the record can hold readings below zero.
    LONG BatteryCurrent;
    LONG BatteryAverageCurrent;
    DWORD BatteryAverageInterval;
    LONG BatterymAHourConsumed;
    LONG BatteryTemperature;
    DWORD BackupBatteryVoltage;
    BYTE BatteryChemistry;
};
// The last field ends at byte 53, and the DWORD alignment rounds the size up to 56. The three
// trailing bytes are padding, yet sizeof counts them.
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == 56);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, ACLineStatus) == 0);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryFlag) == 1);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryLifePercent) == 2);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, Reserved1) == 3);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryLifeTime) == 4);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryFullLifeTime) == 8);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, Reserved2) == 12);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryFlag) == 13);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryLifePercent) == 14);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, Reserved3) == 15);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryLifeTime) == 16);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryFullLifeTime) == 20);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryVoltage) == 24);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryCurrent) == 28);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryAverageCurrent) == 32);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryAverageInterval) == 36);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatterymAHourConsumed) == 40);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryTemperature) == 44);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryVoltage) == 48);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryChemistry) == 52);

struct BATTERY_LIFETIME_INFO {
    SYSTEMTIME stLastChange;
    DWORD cmsCurrentUsage;
    DWORD cmsPreviousUsage;
};
// SYSTEMTIME is eight 16-bit words, 16 bytes, so the two DWORDs follow at 16 and 20 with no
// padding.
static_assert(sizeof(BATTERY_LIFETIME_INFO) == 24);
static_assert(offsetof(BATTERY_LIFETIME_INFO, stLastChange) == 0);
static_assert(offsetof(BATTERY_LIFETIME_INFO, cmsCurrentUsage) == 16);
static_assert(offsetof(BATTERY_LIFETIME_INFO, cmsPreviousUsage) == 20);
