// The board's two thermistors as the microcontroller's ADC reads them. The ambient one
// follows the board's thermistor table: 23 points from -40 to 70 degrees C, the ADC word
// falling as the temperature rises, straight lines between the points. The pack's one is
// linear: tenths of a degree C = 880 - 13 * ADC / 50.
//
//   WORD adc = sim::pic::AmbientAdcFor(250);   // 25.0 C -> 581
#pragma once

#include "ce/types.h"

namespace sim::pic {

struct ThermistorPoint {
    int celsius;
    int adc;
};
constexpr ThermistorPoint kThermistorTable[] = {
    {-40, 3585}, {-35, 3410}, {-30, 3198}, {-25, 2951}, {-20, 2676}, {-15, 2383},
    {-10, 2084}, {-5, 1792},  {0, 1519},   {5, 1271},   {10, 1054},  {15, 867},
    {20, 711},   {25, 581},   {30, 474},   {35, 387},   {40, 316},   {45, 259},
    {50, 213},   {55, 175},   {60, 145},   {65, 120},   {70, 100},
};

// The ambient ADC word at `tenths_c` tenths of a degree C (held at the table's ends).
WORD AmbientAdcFor(int tenths_c);
// The pack thermistor's ADC word at `tenths_c` (clamped to the word's range).
WORD PackAdcFor(int tenths_c);

}  // namespace sim::pic
