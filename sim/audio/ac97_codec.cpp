// The codec's registers: a table of the registers it has, each with its reset default and
// the bits a write may change; every other bit of a write is ignored, as on the codec.
#include "sim/audio/ac97_codec.h"

#include <array>
#include <cmath>

namespace sim::audio {

namespace {

struct RegisterInfo {
    uint32_t reg;
    uint16_t reset_value;
    uint16_t writable;
};

// The reset register's answer: headphone output (ID4) and 18-bit DAC resolution (ID6).
constexpr uint16_t kCapabilities = 0x0050;
// Extended audio ID: AC'97 2.3 (REV 10b in bits 11:10) with variable-rate audio.
constexpr uint16_t kExtendedId = 0x0800 | 0x0001;

constexpr RegisterInfo kRegisters[] = {
    {codec::kReset, kCapabilities, 0x0000},
    {codec::kMasterVolume, 0x8000, 0xBFBF},
    {codec::kHeadphoneVolume, 0x8000, 0xBFBF},
    {codec::kMonoVolume, 0x8000, 0x803F},
    {0x0A, 0x0000, 0x9FFE},               // PC beep
    {codec::kPhoneVolume, 0x8008, 0xFFFF},
    {0x0E, 0x8008, 0x805F},               // mic
    {0x10, 0x8808, 0x9F1F},               // line in
    {0x12, 0x8808, 0x9F1F},               // CD
    {0x14, 0x8808, 0x9F1F},               // video
    {0x16, 0x8808, 0x9F1F},               // aux
    {0x18, 0x8808, 0x9F1F},               // PCM out
    {0x1A, 0x0000, 0x0707},               // record select
    {codec::kRecordGain, 0x8000, 0xFFFF},
    {0x20, 0x0000, 0xB380},               // general purpose
    {codec::k3dControl, 0x0000, 0xFFFF},
    {codec::kPowerdown, 0x0000, 0xFF00},  // the low nibble is status
    {codec::kExtendedAudioId, kExtendedId, 0x0000},
    {codec::kExtendedAudioControl, 0x0000, 0x0031},  // VRA and the S/PDIF slot bits
    {codec::kPcmFrontDacRate, 48000, 0xFFFF},
    {codec::kPcmAdcRate, 48000, 0xFFFF},
    {codec::kVendorPower1, 0xFFFF, 0xFFFF},
    {codec::kVendorPower2, 0xFFFF, 0xFFFF},
    {codec::kVendor44, 0x0000, 0xFFFF},
    {codec::kVendor46, 0x0000, 0xFFFF},
    {codec::kVendorId1, 0x504C, 0x0000},  // "PL"
    {codec::kVendorId2, 0x5201, 0x0000},  // "R", revision 1
};

// The rates the DAC and ADC take with variable-rate audio on; others go to the nearest.
constexpr uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

const RegisterInfo* Find(uint32_t reg) {
    for (const RegisterInfo& info : kRegisters)
        if (info.reg == reg) return &info;
    return nullptr;
}

uint16_t NearestRate(uint16_t value) {
    uint32_t best = kRates[0];
    for (uint32_t rate : kRates) {
        const uint32_t d = rate > value ? rate - value : value - rate;
        const uint32_t best_d = best > value ? best - value : value - best;
        if (d < best_d) best = rate;
    }
    return static_cast<uint16_t>(best);
}

bool IsRateRegister(uint32_t reg) {
    return reg == codec::kPcmFrontDacRate || reg == codec::kPcmAdcRate;
}

// Attenuation in 1.5 dB steps of a 6-bit volume field, as a gain with 16 fraction bits:
// worked out once for the 64 steps, since the speaker output asks for it on every frame
// block it scales.
uint32_t GainOf(unsigned steps) {
    static const std::array<uint32_t, 64> gains = [] {
        std::array<uint32_t, 64> table{};
        for (unsigned n = 0; n < table.size(); ++n)
            table[n] = static_cast<uint32_t>(std::lround(65536.0 * std::pow(10.0, -1.5 * n / 20.0)));
        return table;
    }();
    return gains[steps & 0x3F];
}

}  // namespace

Ac97Codec::Ac97Codec() {
    ColdReset();
}

void Ac97Codec::ColdReset() {
    regs_.fill(0);
    for (const RegisterInfo& info : kRegisters) regs_[info.reg / 2] = info.reset_value;
}

void Ac97Codec::WarmReset() {
    regs_[codec::kPowerdown / 2] &= static_cast<uint16_t>(~codec::kPr4LinkOff);
}

void Ac97Codec::WriteRegister(uint32_t reg, uint16_t value, ce::clock::Nanos time) {
    if (log_.size() >= kLogLimit) log_.pop_front();
    log_.push_back({reg, value, time});
    const RegisterInfo* info = reg % 2 == 0 ? Find(reg) : nullptr;
    if (!info) return;
    if (reg == codec::kReset) {  // a register reset
        ColdReset();
        return;
    }
    uint16_t& stored = regs_[reg / 2];
    if (IsRateRegister(reg)) {
        // Without variable-rate audio the converters run at 48000 and the rate is fixed.
        if (regs_[codec::kExtendedAudioControl / 2] & codec::kVariableRate)
            stored = NearestRate(value);
        return;
    }
    stored = static_cast<uint16_t>((stored & ~info->writable) | (value & info->writable));
    if (reg == codec::kExtendedAudioControl && !(stored & codec::kVariableRate)) {
        regs_[codec::kPcmFrontDacRate / 2] = codec::kDefaultRateHz;
        regs_[codec::kPcmAdcRate / 2] = codec::kDefaultRateHz;
    }
}

uint16_t Ac97Codec::ReadRegister(uint32_t reg) const {
    if (reg % 2 != 0 || !Find(reg)) return 0;
    uint16_t value = regs_[reg / 2];
    if (reg == codec::kPowerdown) {
        // Each section reports ready while it and the reference are powered.
        const bool reference = !(value & codec::kPr3ReferenceOff);
        value &= 0xFF00;
        if (reference) {
            value |= codec::kReferenceReady;
            if (!(value & codec::kPr0AdcOff)) value |= codec::kAdcReady;
            if (!(value & codec::kPr1DacOff)) value |= codec::kDacReady;
            if (!(value & codec::kPr2AnalogOff)) value |= codec::kAnalogReady;
        }
    }
    return value;
}

uint32_t Ac97Codec::DacRate() const {
    return regs_[codec::kPcmFrontDacRate / 2];
}

bool Ac97Codec::Converting() const {
    const uint16_t ready = codec::kDacReady | codec::kAnalogReady;
    return (ReadRegister(codec::kPowerdown) & ready) == ready;
}

bool Ac97Codec::LinkPoweredDown() const {
    return (regs_[codec::kPowerdown / 2] & codec::kPr4LinkOff) != 0;
}

bool Ac97Codec::SpeakerStagesOn() const {
    return (regs_[codec::kVendorPower2 / 2] & codec::kSpeakerStagesOff) == 0;
}

uint32_t Ac97Codec::MasterGainLeft() const {
    const uint16_t v = regs_[codec::kMasterVolume / 2];
    return (v & codec::kMasterMute) ? 0 : GainOf((v >> 8) & 0x3F);
}

uint32_t Ac97Codec::MasterGainRight() const {
    const uint16_t v = regs_[codec::kMasterVolume / 2];
    return (v & (codec::kMasterMute | codec::kMasterRightMute)) ? 0 : GainOf(v & 0x3F);
}

}  // namespace sim::audio
