// Reading response frames the way the host side does: exactly 19 bytes, lead byte 0x01,
// checksum over the packet bytes, little-endian words.
#pragma once

#include <optional>
#include <vector>

#include "ce/comm.h"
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

// Sets the port up the way the battery driver does: 1200 baud, 8N1, DTR and RTS on, the
// rest as the port reported it. `applied` receives the settings written.
inline bool SetPicLine(HANDLE port, DCB* applied) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return false;
    dcb.BaudRate = CBR_1200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (applied) *applied = dcb;
    return SetCommState(port, &dcb) != FALSE;
}

// Millivolts as the gauge computes them from the two voltage words.
inline int PackMillivolts(const sim::pic::Packet& p) {
    return 61 * (p.HiVoltAdc + p.LoVoltAdc) / 100;
}

}  // namespace pic_test
