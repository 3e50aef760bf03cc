// Encoding of the response frame.
#include "sim/pic/packet.h"

namespace sim::pic {

std::array<BYTE, sizeof(Packet)> PacketBytes(const Packet& packet) {
    const WORD words[8] = {packet.HiVoltAdc,      packet.LoVoltAdc,   packet.BattTempAdc,
                           packet.DischargeCount, packet.ChargeCount, packet.Version,
                           packet.AmbientTempAdc, packet.Status};
    std::array<BYTE, sizeof(Packet)> bytes{};
    for (size_t i = 0; i < 8; ++i) {
        // Shifting instead of copying memory gives the low byte first on any host: 0x0107 becomes
        // 07 01.
        bytes[2 * i] = static_cast<BYTE>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(words[i] >> 8);
    }
    return bytes;
}

BYTE Checksum(const Packet& packet) {
    BYTE sum = 0;
    // The cast keeps the sum modulo 256. Only the 16 packet bytes count; the lead byte is left
    // out.
    for (BYTE b : PacketBytes(packet)) sum = static_cast<BYTE>(sum + b);
    return sum;
}

std::array<BYTE, kFrameBytes> EncodeFrame(const Packet& packet) {
    std::array<BYTE, kFrameBytes> frame{};
    frame[0] = kFrameLead;
    const auto bytes = PacketBytes(packet);
    // The packet fills offsets 1 to 16, directly before the checksum at 17; offset 18 stays zero.
    for (size_t i = 0; i < bytes.size(); ++i) frame[1 + i] = bytes[i];
    frame[kChecksumOffset] = Checksum(packet);
    frame[kFrameBytes - 1] = 0x00;
    return frame;
}

}  // namespace sim::pic
