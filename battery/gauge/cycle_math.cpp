// The gauge's integer arithmetic. Every constant here is a property of the pack, the PIC's
// ADC scaling or its counters; the gauge cycle only combines the results.
#include "battery/gauge/cycle_math.h"

#include "battery/gauge/gauge.h"
#include "battery/gauge/pic_link.h"
#include "ce/format.h"

namespace {

// Voltage ADC pair: 61/100 mV per count of the sum.
constexpr DWORD kVoltageScaleNum = 61;
constexpr DWORD kVoltageScaleDen = 100;
// NiMH thermistor: 88.0 degrees at ADC 0, 13/50 tenths per count.
constexpr LONG kTempOffsetTenths = 880;
constexpr LONG kTempScaleNum = 13;
constexpr LONG kTempScaleDen = 50;
// One count in one poll interval of T ms is 0.25 mAh / T ms = 900000 / T mA.
constexpr LONG kCurrentScale = 900000;
constexpr LONG kCounterWrap = 65535;
// Alkaline line.
constexpr DWORD kAlkalineEmptyMv = 2700;
constexpr DWORD kAlkalineFullMv = 4500;
constexpr LONG kAlkalineSpanMv = 1800;
// NiMH low region.
constexpr LONG kNimhZeroMv = 2900;
constexpr LONG kNimhMeasuredSlopeDen = 400;
constexpr LONG kNimhCompensatedSlopeDen = 500;
// Internal resistance: 200 mOhm from 6.0 degrees up, more below.
constexpr LONG kWarmTenths = 60;
constexpr LONG kBaseMilliohm = 200;
constexpr LONG kColdSlopeNum = 250;
constexpr LONG kColdSlopeDen = 81;
constexpr LONG kCriticalSpacingMs = 10000;

struct ThermistorRow {
    LONG degrees;
    LONG adc;
};
// Ambient thermistor, cold to warm; the ADC value falls as the temperature rises.
constexpr ThermistorRow kThermistorTable[] = {
    {-40, 3585}, {-35, 3410}, {-30, 3198}, {-25, 2951}, {-20, 2676}, {-15, 2383},
    {-10, 2084}, {-5, 1792},  {0, 1519},   {5, 1271},   {10, 1054},  {15, 867},
    {20, 711},   {25, 581},   {30, 474},   {35, 387},   {40, 316},   {45, 259},
    {50, 213},   {55, 175},   {60, 145},   {65, 120},   {70, 100},
};
constexpr LONG kThermistorRows = sizeof kThermistorTable / sizeof kThermistorTable[0];

}  // namespace

LONG SaturateToLong(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<LONG>(value);
}

DWORD PackVoltageMv(WORD hi_volt_adc, WORD lo_volt_adc) {
    return kVoltageScaleNum * (DWORD{hi_volt_adc} + DWORD{lo_volt_adc}) / kVoltageScaleDen;
}

LONG NimhTemperatureTenths(WORD batt_temp_adc) {
    return kTempOffsetTenths - kTempScaleNum * LONG{batt_temp_adc} / kTempScaleDen;
}

LONG CounterDelta(WORD now, WORD previous) {
    LONG delta = LONG{now} - LONG{previous};
    if (now < previous) delta += kCounterWrap;
    return delta;
}

LONG CurrentPerCountMa(DWORD poll_interval_ms) {
    return static_cast<LONG>(static_cast<DWORD>(kCurrentScale) / poll_interval_ms);
}

LONG AlkalineCharge(DWORD millivolts, LONG capacity_mah) {
    if (millivolts < kAlkalineEmptyMv) return 0;
    if (millivolts > kAlkalineFullMv) return kUnitsPerMah * capacity_mah;
    const LONG step = kUnitsPerMah * capacity_mah / kAlkalineSpanMv;
    return static_cast<LONG>(millivolts - kAlkalineEmptyMv) * step;
}

LONG CompensatedVoltage(LONG millivolts, LONG current_ma, LONG temperature_tenths) {
    // A large counter step at a cold pack gives a drop beyond 32 bits: work in 64.
    const int64_t outward_ma = -int64_t{current_ma};
    if (temperature_tenths >= kWarmTenths) return SaturateToLong(millivolts + outward_ma / 5);
    const int64_t milliohm =
        kBaseMilliohm + (kWarmTenths - int64_t{temperature_tenths}) * kColdSlopeNum / kColdSlopeDen;
    return SaturateToLong(millivolts + milliohm * outward_ma / 1000);
}

LONG NimhMeasuredEstimate(DWORD millivolts, LONG capacity_mah) {
    return (static_cast<LONG>(millivolts) - kNimhZeroMv) *
           (40 * capacity_mah / kNimhMeasuredSlopeDen);
}

LONG NimhCompensatedEstimate(LONG millivolts, LONG capacity_mah) {
    return SaturateToLong((int64_t{millivolts} - kNimhZeroMv) *
                          (40 * capacity_mah / kNimhCompensatedSlopeDen));
}

DWORD HistoryAverageMv(const WORD history[4]) {
    const DWORD sum = DWORD{history[0]} + history[1] + history[2] + history[3];
    return kVoltageScaleNum * sum / (2 * kVoltageScaleDen);
}

DWORD CriticalRepeatCycles(DWORD poll_interval_ms) {
    return (poll_interval_ms + (kCriticalSpacingMs - 1)) / poll_interval_ms;
}

LONG AmbientTemperatureTenths(LONG adc) {
    LONG i = 0;
    while (i < kThermistorRows && kThermistorTable[i].adc > adc) ++i;
    if (i == 0) return 10 * kThermistorTable[0].degrees;
    if (i == kThermistorRows) return 10 * kThermistorTable[kThermistorRows - 1].degrees;
    const ThermistorRow& cold = kThermistorTable[i - 1];
    const ThermistorRow& warm = kThermistorTable[i];
    const LONG step = (10 * (cold.adc - warm.adc)) / (10 * (warm.degrees - cold.degrees));
    return 10 * warm.degrees - (10 * (adc - warm.adc)) / step;
}

BYTE ComposePicCommand(LONG vehicle, BYTE life_percent, bool reset_ack) {
    BYTE command = pic::kCommandPoll;
    if (vehicle != 0 && life_percent > 90) command |= pic::kCommandVehicle;
    if (reset_ack) command |= pic::kCommandResetAck;
    return command;
}

DWORD MsToNextMultiple(DWORD tick_ms, DWORD interval_ms) {
    return interval_ms - tick_ms % interval_ms;
}

std::u16string PicVersionText(WORD version) {
    const int major = version >> 8;
    const int minor = version & 0xFF;
    return minor < 10 ? ce::FormatW(u"%d.0%d", major, minor) : ce::FormatW(u"%d.%d", major, minor);
}
