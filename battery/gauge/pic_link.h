// The PIC serial link: the 3-byte command frame, the 19-byte response frame and the
// 16-byte packet of raw readings that the power-management microcontroller sends.
//
//   SendPicCommand(0x80);          // under GaugeLock
//   ... about 750 ms later ...
//   PicPacket packet{};
//   if (ReadPicPacket(packet)) UseReadings(packet);
#pragma once

#include "ce/types.h"

// Eight little-endian 16-bit words, in frame order.
struct PicPacket {
    WORD HiVoltAdc;       // pack voltage, first half of the ADC pair
    WORD LoVoltAdc;       // pack voltage, second half; kept in the voltage history
    WORD BattTempAdc;     // pack thermistor
    WORD DischargeCount;  // free-running, 0.25 mAh per count
    WORD ChargeCount;     // free-running, 0.25 mAh per count
    WORD Version;         // firmware version, major in the high byte
    WORD AmbientTempAdc;  // ambient thermistor
    WORD Status;          // bit field, kStatus* below
};
static_assert(sizeof(PicPacket) == 16);
static_assert(offsetof(PicPacket, HiVoltAdc) == 0 && offsetof(PicPacket, LoVoltAdc) == 2 &&
              offsetof(PicPacket, BattTempAdc) == 4 && offsetof(PicPacket, DischargeCount) == 6 &&
              offsetof(PicPacket, ChargeCount) == 8 && offsetof(PicPacket, Version) == 10 &&
              offsetof(PicPacket, AmbientTempAdc) == 12 && offsetof(PicPacket, Status) == 14);

namespace pic {
// Status bits.
constexpr WORD kStatusChargePhase = 0x000F;  // 1..7: the pack is charging
constexpr WORD kStatusAlkalinePack = 0x0010;
constexpr WORD kStatusBatteryValid = 0x0020;
constexpr WORD kStatusResetRequest = 0x0040;
constexpr WORD kStatusFullCharge = 0x0200;

// Command bytes.
constexpr BYTE kCommandPoll = 0x80;
constexpr BYTE kCommandVehicle = 0x20;   // or-ed in: vehicle mode and more than 90 percent
constexpr BYTE kCommandResetAck = 0x40;  // or-ed in: once after a reset request
constexpr BYTE kCommand5 = 0x05;
constexpr BYTE kCommandTrailer = 0xBA;

// Response frame.
constexpr DWORD kFrameBytes = 19;
constexpr BYTE kFrameLead = 0x01;
constexpr DWORD kReadBufferBytes = 100;
constexpr DWORD kExtraReads = 3;
constexpr DWORD kMsPerMissingByte = 9;  // one byte takes about 8.3 ms at 1200 baud
constexpr DWORD kReadTimeoutMs = 250;   // wait for the first byte when nothing is buffered
}  // namespace pic

// Checks a complete response (lead byte, exactly 19 bytes, checksum over bytes 1 to 16)
// and decodes its packet; `out` is untouched when the frame is rejected.
bool ParsePicFrame(const BYTE* data, DWORD size, PicPacket& out);

// Opens "PIC1:" into Gauge.PicPort (declared in gauge.h).
// Reads one response frame; true and `out` filled only for a valid frame. GaugeLock held.
bool ReadPicPacket(PicPacket& out);
// Writes the frame command, command, 0xBA; false only when the port is not open.
bool SendPicCommand(BYTE command);
// Forgets whether the port's time-outs were applied (the port is being closed).
void ForgetPicPortSettings();
