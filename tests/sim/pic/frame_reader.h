// Reading response frames the way the host side does: exactly 19 bytes, lead byte 0x01,
// checksum over the packet bytes, little-endian words.
#pragma once

#include <optional>
#include <vector>

#include "sim/pic/packet.h"

namespace pic_test {

inline std::optional<sim::pic::Packet> DecodeFrame(const std::vector<BYTE>& frame) {
    if (frame.size() != sim::pic::kFrameBytes || frame[0] != sim::pic::kFrameLead)
        return std::nullopt;
    BYTE sum = 0;
    for (size_t i = 1; i <= 16; ++i) sum = static_cast<BYTE>(sum + frame[i]);
    if (sum != frame[sim::pic::kChecksumOffset]) return std::nullopt;
    WORD w[8];
    for (size_t i = 0; i < 8; ++i)
        w[i] = static_cast<WORD>(frame[1 + 2 * i] | (frame[2 + 2 * i] << 8));
    return sim::pic::Packet{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
}

// Millivolts as the gauge computes them from the two voltage words.
inline int PackMillivolts(const sim::pic::Packet& p) {
    return 61 * (p.HiVoltAdc + p.LoVoltAdc) / 100;
}

}  // namespace pic_test
