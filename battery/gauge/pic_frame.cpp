// Decoding of the PIC's response frame: lead byte 0x01, a 16-byte packet of eight
// little-endian words, a checksum byte (sum of the packet bytes modulo 256) and one byte
// that is not examined.
#include "battery/gauge/pic_link.h"

namespace {
WORD WordAt(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}
}  // namespace

bool ParsePicFrame(const BYTE* data, DWORD size, PicPacket& out) {
    if (size != pic::kFrameBytes || data[0] != pic::kFrameLead) return false;
    BYTE sum = 0;
    for (DWORD i = 1; i <= 16; ++i) sum = static_cast<BYTE>(sum + data[i]);
    if (sum != data[17]) return false;
    const BYTE* p = data + 1;
    out.HiVoltAdc = WordAt(p + 0);
    out.LoVoltAdc = WordAt(p + 2);
    out.BattTempAdc = WordAt(p + 4);
    out.DischargeCount = WordAt(p + 6);
    out.ChargeCount = WordAt(p + 8);
    out.Version = WordAt(p + 10);
    out.AmbientTempAdc = WordAt(p + 12);
    out.Status = WordAt(p + 14);
    return true;
}
