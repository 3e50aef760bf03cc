// What SonicBay's tests hand the driver as its client does: a PCM format, the bytes of
// 16-bit samples, and a buffer with the header that points at it.
//
//   sonicbay_test::Buffer b;
//   b.data = sonicbay_test::Samples16({100, -100});
//   b.header.lpData = reinterpret_cast<LPSTR>(b.data.data());
#pragma once

#include <cstdint>
#include <vector>

#include "ce/mmsystem.h"

namespace sonicbay_test {

inline WAVEFORMATEX Pcm(WORD channels, WORD bits, DWORD rate) {
    const WORD align = static_cast<WORD>(channels * bits / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

// Little-endian bytes of 16-bit samples.
inline std::vector<uint8_t> Samples16(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF));
    }
    return bytes;
}

// One client buffer: its bytes and the header that points at them.
struct Buffer {
    std::vector<uint8_t> data;
    WAVEHDR header{};
};

}  // namespace sonicbay_test
