// The power-management microcontroller's wire format: the 3-byte command frame it listens
// for, and the 19-byte response frame that carries one packet of eight little-endian
// 16-bit readings.
//
//   sim::pic::Packet packet{};
//   packet.Status = sim::pic::kStatusBatteryValid;
//   std::array<BYTE, sim::pic::kFrameBytes> frame = sim::pic::EncodeFrame(packet);
#pragma once

#include <array>

#include "ce/types.h"

namespace sim::pic {

// The readings, in frame order.
struct Packet {
    WORD HiVoltAdc;       // pack voltage, first ADC word: mV = 61 * (Hi + Lo) / 100
    WORD LoVoltAdc;       // pack voltage, second ADC word
    WORD BattTempAdc;     // pack thermistor
    WORD DischargeCount;  // charge drawn from the pack, 0.25 mAh per count, wraps at 16 bits
    WORD ChargeCount;     // charge put into the pack, 0.25 mAh per count, wraps at 16 bits
    WORD Version;         // firmware version, major in the high byte
    WORD AmbientTempAdc;  // ambient thermistor
    WORD Status;          // kStatus* bits
    bool operator==(const Packet&) const = default;
};
static_assert(sizeof(Packet) == 16);
static_assert(offsetof(Packet, HiVoltAdc) == 0 && offsetof(Packet, LoVoltAdc) == 2 &&
              offsetof(Packet, BattTempAdc) == 4 && offsetof(Packet, DischargeCount) == 6 &&
              offsetof(Packet, ChargeCount) == 8 && offsetof(Packet, Version) == 10 &&
              offsetof(Packet, AmbientTempAdc) == 12 && offsetof(Packet, Status) == 14);

// Status bits.
constexpr WORD kStatusChargePhase = 0x000F;  // 1..7: charging; 0 and 8..15: not
constexpr WORD kStatusAlkalinePack = 0x0010;
constexpr WORD kStatusBatteryValid = 0x0020;
constexpr WORD kStatusResetRequest = 0x0040;
constexpr WORD kStatusFullCharge = 0x0200;

// Command frame: command, the same command, trailer.
constexpr size_t kCommandBytes = 3;
constexpr BYTE kCommandTrailer = 0xBA;
constexpr BYTE kCommandResetAck = 0x40;  // command bit: the host saw the reset request

// Response frame: lead byte, packet, checksum (sum of the packet bytes modulo 256), and
// one byte that the host does not examine.
constexpr size_t kFrameBytes = 19;
constexpr BYTE kFrameLead = 0x01;
constexpr size_t kChecksumOffset = 17;

std::array<BYTE, sizeof(Packet)> PacketBytes(const Packet& packet);
BYTE Checksum(const Packet& packet);
std::array<BYTE, kFrameBytes> EncodeFrame(const Packet& packet);

}  // namespace sim::pic
