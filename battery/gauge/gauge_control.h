// The gauge's private control codes of "BAT1:" and the compact status record of code 10,
// as the setup dialog and other programs use them.
//
//   GaugeStatusRecord status{};
//   DeviceIoControl(bat, GAUGE_GET_STATUS, nullptr, 0, &status, sizeof status, nullptr, nullptr);
//   bool calibrated = status.Flags & kStatusCalibrated;
#pragma once

#include <cstddef>

#include "ce/types.h"

constexpr DWORD GAUGE_GET_VEHICLE = 1;
constexpr DWORD GAUGE_SET_VEHICLE = 2;
constexpr DWORD GAUGE_GET_PERCENT = 3;
constexpr DWORD GAUGE_SET_PERCENT = 4;
constexpr DWORD GAUGE_GET_CAPACITY = 5;
constexpr DWORD GAUGE_SET_CAPACITY = 6;
constexpr DWORD GAUGE_RESTORE_CHARGE = 7;
constexpr DWORD GAUGE_GET_TEMPERATURE = 8;
constexpr DWORD GAUGE_SEND_COMMAND5 = 9;
constexpr DWORD GAUGE_GET_STATUS = 10;

// Flags of GaugeStatusRecord.
constexpr BYTE kStatusVehicle = 0x01;
constexpr BYTE kStatusAlkaline = 0x02;
constexpr BYTE kStatusCharging = 0x04;
constexpr BYTE kStatusReadings = 0x08;    // voltage, current and temperature are filled
constexpr BYTE kStatusCalibrated = 0x10;  // percent and capacity are filled

// 12 bytes, little-endian; each 16-bit field holds the low 16 bits of its source.
struct GaugeStatusRecord {
    WORD Voltage;         // mV
    WORD AverageCurrent;  // mA, two's complement
    WORD PollInterval;    // ms
    WORD Temperature;     // tenths of a degree, two's complement
    WORD Capacity;        // mAh
    BYTE Percent;
    BYTE Flags;
};
static_assert(sizeof(GaugeStatusRecord) == 12);
static_assert(offsetof(GaugeStatusRecord, Voltage) == 0);
static_assert(offsetof(GaugeStatusRecord, AverageCurrent) == 2);
static_assert(offsetof(GaugeStatusRecord, PollInterval) == 4);
static_assert(offsetof(GaugeStatusRecord, Temperature) == 6);
static_assert(offsetof(GaugeStatusRecord, Capacity) == 8);
static_assert(offsetof(GaugeStatusRecord, Percent) == 10);
static_assert(offsetof(GaugeStatusRecord, Flags) == 11);
constexpr DWORD kGaugeStatusRecordBytes = sizeof(GaugeStatusRecord);
