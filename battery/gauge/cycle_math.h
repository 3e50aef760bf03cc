// The gauge's arithmetic, in integers only: conversions of the PIC's raw readings, the
// two charge estimates from the pack voltage, the temperature table of the ambient
// thermistor, the PIC command byte and the alignment of the gauge cycle.
//
//   DWORD mv = PackVoltageMv(packet.HiVoltAdc, packet.LoVoltAdc);   // 2700+2700 -> 3294
//   LONG charge = AlkalineCharge(mv, 4000);                         // 3600 mV -> 799200
//   LONG tenths = AmbientTemperatureTenths(1600);                   // -15 (-1.5 degrees)
#pragma once

#include <cstdint>
#include <string>

#include "ce/types.h"

// A value worked out in 64 bits, brought back to 32 bits at the nearest end of the range.
// The readings and the saved charge come from outside: products of them can leave the
// 32-bit range, and the gauge clamps what it keeps afterwards.
LONG SaturateToLong(int64_t value);
// Pack voltage in mV: 61 * (hi + lo) / 100.
DWORD PackVoltageMv(WORD hi_volt_adc, WORD lo_volt_adc);
// A NiMH pack's temperature in tenths of a degree: 880 - 13 * adc / 50.
LONG NimhTemperatureTenths(WORD batt_temp_adc);
// Counts since the previous reading of a free-running 16-bit counter. A wrap adds 65535,
// as the PIC's counters are read.
LONG CounterDelta(WORD now, WORD previous);
// mA for each counter count in one poll interval (a count is 0.25 mAh).
LONG CurrentPerCountMa(DWORD poll_interval_ms);
// Charge units of an alkaline pack from its voltage: a line from 2700 mV (empty) to
// 4500 mV (full).
LONG AlkalineCharge(DWORD millivolts, LONG capacity_mah);
// The voltage with the drop over the pack's internal resistance added back; current in
// mA into the pack, temperature in tenths of a degree.
LONG CompensatedVoltage(LONG millivolts, LONG current_ma, LONG temperature_tenths);
// NiMH charge estimates near empty: below 3300 mV measured, below 3400 mV compensated.
LONG NimhMeasuredEstimate(DWORD millivolts, LONG capacity_mah);
LONG NimhCompensatedEstimate(LONG millivolts, LONG capacity_mah);
// Mean of the four voltage-history words as pack voltage, mV.
DWORD HistoryAverageMv(const WORD history[4]);
// Critical cycles between two suspend requests: ceil(10 s / poll interval).
DWORD CriticalRepeatCycles(DWORD poll_interval_ms);
// Ambient temperature in tenths of a degree from the thermistor's ADC reading.
LONG AmbientTemperatureTenths(LONG adc);
// The PIC command byte of a gauge pass.
BYTE ComposePicCommand(LONG vehicle, BYTE life_percent, bool reset_ack);
// Milliseconds from `tick_ms` to the next multiple of the interval (1 to interval).
DWORD MsToNextMultiple(DWORD tick_ms, DWORD interval_ms);
// The firmware version as the registry shows it: 0x0107 -> "1.07", 0x010C -> "1.12".
std::u16string PicVersionText(WORD version);
