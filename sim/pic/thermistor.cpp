// Thermistor readings from temperatures.
#include "sim/pic/thermistor.h"

#include <algorithm>
#include <iterator>

namespace sim::pic {

WORD AmbientAdcFor(int tenths_c) {
    constexpr size_t kRows = std::size(kThermistorTable);
    if (tenths_c <= kThermistorTable[0].celsius * 10) return kThermistorTable[0].adc;
    if (tenths_c >= kThermistorTable[kRows - 1].celsius * 10)
        return kThermistorTable[kRows - 1].adc;
    size_t i = 1;
    while (kThermistorTable[i].celsius * 10 < tenths_c) ++i;
    const ThermistorPoint& cold = kThermistorTable[i - 1];
    const ThermistorPoint& warm = kThermistorTable[i];
    // Rounded to the nearest word along the line from the colder to the warmer point.
    const int span = (warm.celsius - cold.celsius) * 10;
    const int above = warm.celsius * 10 - tenths_c;
    const int adc = warm.adc + ((cold.adc - warm.adc) * above + span / 2) / span;
    return static_cast<WORD>(adc);
}

WORD PackAdcFor(int tenths_c) {
    // The smallest word that reads back as `tenths_c` through 880 - 13 * ADC / 50 (integer
    // division): rounded up, since the reading rounds 13 * ADC / 50 down.
    const int above = 880 - tenths_c;
    if (above <= 0) return 0;
    const int adc = (above * 50 + 12) / 13;
    return static_cast<WORD>(std::min(adc, 0xFFFF));
}

}  // namespace sim::pic
