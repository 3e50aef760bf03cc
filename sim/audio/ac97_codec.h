// An AC'97 2.3 audio codec's register file, as the codec on the PXA27x AC-link holds it:
// 16-bit registers at the even numbers 0x00 to 0x7E with their reset defaults, the bits
// that software may write, variable-rate audio (0x2A bit 0) and the PCM front DAC rate
// (0x2C), the power-down register 0x26 with its ready bits, master volume 0x02, and the
// vendor registers this board's set-up programs (0x3C, 0x3E, 0x44, 0x46; 0x0C, 0x1C and
// 0x22 are used as vendor registers too, all 16 bits kept). Bits 7 and 8 of 0x3E power
// the two speaker output stages down when set.
//
// Every write the codec receives is kept in order with the time it arrived. The codec
// has no lock and no clock of its own: the AC'97 controller model owns it and serialises
// every call.
//
//   sim::audio::Ac97Codec codec;
//   codec.WriteRegister(0x2A, 0x0001, now);     // variable rate on
//   codec.WriteRegister(0x2C, 22050, now);
//   EXPECT_EQ(codec.DacRate(), 22050u);
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "ce/clock.h"

namespace sim::audio {

namespace codec {
constexpr uint32_t kReset = 0x00;           // read: capabilities; any write resets the registers
constexpr uint32_t kMasterVolume = 0x02;    // bit 15 mute, 13:8 left, bit 7 right mute, 5:0 right
constexpr uint32_t kHeadphoneVolume = 0x04;
constexpr uint32_t kMonoVolume = 0x06;
constexpr uint32_t kPhoneVolume = 0x0C;     // vendor use on this codec
constexpr uint32_t kRecordGain = 0x1C;      // vendor use on this codec
constexpr uint32_t k3dControl = 0x22;       // vendor use on this codec
constexpr uint32_t kPowerdown = 0x26;       // powerdown control / status
constexpr uint32_t kExtendedAudioId = 0x28;
constexpr uint32_t kExtendedAudioControl = 0x2A;
constexpr uint32_t kPcmFrontDacRate = 0x2C;
constexpr uint32_t kPcmAdcRate = 0x32;
constexpr uint32_t kVendorPower1 = 0x3C;
constexpr uint32_t kVendorPower2 = 0x3E;    // bits 7 and 8: speaker output stages off
constexpr uint32_t kVendor44 = 0x44;
constexpr uint32_t kVendor46 = 0x46;
constexpr uint32_t kVendorId1 = 0x7C;
constexpr uint32_t kVendorId2 = 0x7E;
constexpr uint32_t kLastRegister = 0x7E;

constexpr uint16_t kMasterMute = 1u << 15;
constexpr uint16_t kMasterRightMute = 1u << 7;
constexpr uint16_t kSpeakerStagesOff = (1u << 7) | (1u << 8);
constexpr uint16_t kVariableRate = 1u << 0;  // 0x2A VRA
// 0x26: status bits 3:0 (ADC, DAC, analog mixer, reference ready) and powerdown bits.
constexpr uint16_t kAdcReady = 1u << 0;
constexpr uint16_t kDacReady = 1u << 1;
constexpr uint16_t kAnalogReady = 1u << 2;
constexpr uint16_t kReferenceReady = 1u << 3;
constexpr uint16_t kPr0AdcOff = 1u << 8;
constexpr uint16_t kPr1DacOff = 1u << 9;
constexpr uint16_t kPr2AnalogOff = 1u << 10;
constexpr uint16_t kPr3ReferenceOff = 1u << 11;
constexpr uint16_t kPr4LinkOff = 1u << 12;

constexpr uint32_t kDefaultRateHz = 48000;
}  // namespace codec

class Ac97Codec {
  public:
    struct Write {
        uint32_t reg;
        uint16_t value;
        ce::clock::Nanos time;
        bool operator==(const Write&) const = default;
    };
    // The write log keeps this many of the most recent writes.
    static constexpr size_t kLogLimit = size_t{1} << 16;

    Ac97Codec();

    // Cold reset: every register back to its default. The write log stays.
    void ColdReset();
    // A warm reset on the link: wakes the codec from AC-link power-down (0x26 PR4).
    void WarmReset();

    // A write that arrived over the link; logged whether or not the register exists.
    void WriteRegister(uint32_t reg, uint16_t value, ce::clock::Nanos time);
    // 0 for a register the codec does not have.
    uint16_t ReadRegister(uint32_t reg) const;

    // The PCM front DAC's rate: 0x2C with variable rate on, else 48000.
    uint32_t DacRate() const;
    // The DAC and the analog path behind it are powered, so frames are converted.
    bool Converting() const;
    bool LinkPoweredDown() const;
    // Bits 7 and 8 of 0x3E are clear.
    bool SpeakerStagesOn() const;
    // Master volume as the speaker output applies it, per channel, 65536 = unity, 0 muted.
    uint32_t MasterGainLeft() const;
    uint32_t MasterGainRight() const;

    std::vector<Write> Writes() const { return {log_.begin(), log_.end()}; }
    void ClearWrites() { log_.clear(); }

  private:
    std::array<uint16_t, codec::kLastRegister / 2 + 1> regs_{};
    std::deque<Write> log_;
};

}  // namespace sim::audio
