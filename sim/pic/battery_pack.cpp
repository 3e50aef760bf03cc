// The pack model. Voltages are those of three cells in series: a NiMH pack rests at about
// 3.9 V full, 3.4 V at a tenth of its charge and 2.9 V flat; an alkaline pack falls in a
// near straight line from about 4.6 V to 2.8 V. The terminal voltage adds the drop over
// the pack's internal resistance, which for NiMH rises in the cold. Charge put in counts
// at 92 percent efficiency.
#include "sim/pic/battery_pack.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "sim/pic/thermistor.h"

namespace sim::pic {
namespace {

using ce::clock::Nanos;

struct CurvePoint {
    double state_of_charge;
    int millivolts;
};
constexpr CurvePoint kNiMHRestCurve[] = {
    {0.00, 2900}, {0.05, 3150}, {0.10, 3400}, {0.20, 3560},
    {0.50, 3660}, {0.80, 3740}, {0.90, 3800}, {1.00, 3900},
};
constexpr int kAlkalineEmptyMv = 2775;
constexpr int kAlkalineSpanMv = 1800;
constexpr int kAlkalineResistanceMilliohm = 300;
constexpr int kNiMHResistanceMilliohm = 200;  // at 6.0 C and above
constexpr double kChargeEfficiency = 0.92;
constexpr int64_t kMaNsPerCount = 900'000'000'000;  // 0.25 mAh per count
constexpr double kMaNsPerMah = 3.6e12;
constexpr double kPreChargeEnd = 0.05;
constexpr double kTopOffStart = 0.90;
constexpr double kHeatingTimeConstantS = 600.0;
constexpr Nanos kLongestStep = std::chrono::seconds(1);
constexpr Nanos kClockRestart = std::chrono::minutes(1);

WORD Counter(int64_t ma_ns) {
    return static_cast<WORD>((ma_ns / kMaNsPerCount) & 0xFFFF);
}

}  // namespace

BatteryPack::BatteryPack(const PackConfig& config, Nanos now)
    : config_(config),
      last_(now),
      state_of_charge_(std::clamp(config.state_of_charge, 0.0, 1.0)),
      external_power_(false),
      load_ma_(config.load_ma),
      ambient_tenths_c_(config.ambient_tenths_c) {
    if (config.external_power) SetExternalPower(true, now);
    UpdateCurrent();
}

void BatteryPack::AdvanceTo(Nanos now) {
    // A clock far behind the pack has been restarted (a virtual-time scope began after the
    // pack was made): carry on from the new time. Small steps back are answers that were
    // computed ahead of the clock, and are already counted.
    if (now + kClockRestart < last_) last_ = now;
    while (last_ < now) {
        const Nanos step = std::min(kLongestStep, now - last_);
        Step(step);
        last_ += step;
    }
}

void BatteryPack::SetExternalPower(bool present, Nanos now) {
    AdvanceTo(now);
    if (present == external_power_) return;
    external_power_ = present;
    StartCharger();
    UpdateCurrent();
}

void BatteryPack::StartCharger() {
    full_charge_ = false;
    if (!external_power_ || config_.chemistry != Chemistry::kNiMH || !config_.fitted) {
        phase_ = ChargePhase::kIdle;
    } else if (state_of_charge_ < kPreChargeEnd) {
        phase_ = ChargePhase::kPreCharge;
    } else if (state_of_charge_ < kTopOffStart) {
        phase_ = ChargePhase::kFastCharge;
    } else {
        phase_ = ChargePhase::kTopOff;
    }
}

void BatteryPack::SwapPack(const PackConfig& pack, Nanos now) {
    AdvanceTo(now);
    config_.chemistry = pack.chemistry;
    config_.fitted = pack.fitted;
    config_.capacity_mah = pack.capacity_mah;
    config_.state_of_charge = pack.state_of_charge;
    state_of_charge_ = std::clamp(pack.state_of_charge, 0.0, 1.0);
    heating_exact_ = 0;
    heating_tenths_c_ = 0;
    StartCharger();
    UpdateCurrent();
}

void BatteryPack::SetLoad(int load_ma, Nanos now) {
    AdvanceTo(now);
    load_ma_ = std::max(0, load_ma);
    UpdateCurrent();
}

void BatteryPack::SetAmbient(int tenths_c, Nanos now) {
    AdvanceTo(now);
    ambient_tenths_c_ = tenths_c;
}

void BatteryPack::SetStateOfCharge(double state_of_charge, Nanos now) {
    AdvanceTo(now);
    state_of_charge_ = std::clamp(state_of_charge, 0.0, 1.0);
    UpdateCurrent();
}

void BatteryPack::UpdateCurrent() {
    if (!config_.fitted) {
        current_ma_ = 0;
    } else if (!external_power_) {
        // A flat pack gives nothing more: the device has browned out.
        current_ma_ = state_of_charge_ > 0.0 ? -load_ma_ : 0;
    } else {
        switch (phase_) {
            case ChargePhase::kPreCharge:
            case ChargePhase::kTopOff:
                current_ma_ = config_.trickle_charge_ma;
                break;
            case ChargePhase::kFastCharge:
                current_ma_ = config_.fast_charge_ma;
                break;
            default:
                current_ma_ = 0;  // the charger runs the device and holds the pack
                break;
        }
    }
}

void BatteryPack::Step(Nanos step) {
    const double seconds = std::chrono::duration<double>(step).count();
    const double capacity = std::max(1, config_.capacity_mah);
    int64_t ma_ns = int64_t{std::abs(current_ma_)} * step.count();
    if (current_ma_ > 0) {
        charged_ma_ns_ += ma_ns;
        const double mah = static_cast<double>(ma_ns) / kMaNsPerMah;
        state_of_charge_ = std::min(1.0, state_of_charge_ + mah * kChargeEfficiency / capacity);
    } else if (current_ma_ < 0) {
        // The pack gives at most what it holds; the counter counts only that.
        const double held_ma_ns = state_of_charge_ * capacity * kMaNsPerMah;
        if (static_cast<double>(ma_ns) >= held_ma_ns) {
            ma_ns = static_cast<int64_t>(held_ma_ns);
            state_of_charge_ = 0.0;
        } else {
            state_of_charge_ -= static_cast<double>(ma_ns) / kMaNsPerMah / capacity;
        }
        discharged_ma_ns_ += ma_ns;
    }

    if (phase_ == ChargePhase::kPreCharge && state_of_charge_ >= kPreChargeEnd)
        phase_ = ChargePhase::kFastCharge;
    if (phase_ == ChargePhase::kFastCharge && state_of_charge_ >= kTopOffStart)
        phase_ = ChargePhase::kTopOff;
    if (phase_ == ChargePhase::kTopOff && state_of_charge_ >= 1.0) {
        // End of charge: the full-charge report restarts the discharge counter.
        phase_ = ChargePhase::kComplete;
        full_charge_ = true;
        discharged_ma_ns_ = 0;
    }
    UpdateCurrent();

    const double target = phase_ == ChargePhase::kFastCharge ? 80.0
                          : (phase_ == ChargePhase::kPreCharge || phase_ == ChargePhase::kTopOff)
                              ? 30.0
                              : 0.0;
    heating_exact_ +=
        (target - heating_exact_) * (1.0 - std::exp(-seconds / kHeatingTimeConstantS));
    heating_tenths_c_ = static_cast<int>(std::lround(heating_exact_));
}

int BatteryPack::OpenCircuitMv() const {
    if (config_.chemistry == Chemistry::kAlkaline)
        return kAlkalineEmptyMv + static_cast<int>(std::lround(kAlkalineSpanMv * state_of_charge_));
    size_t i = 1;
    while (i + 1 < std::size(kNiMHRestCurve) &&
           kNiMHRestCurve[i].state_of_charge < state_of_charge_)
        ++i;
    const CurvePoint& low = kNiMHRestCurve[i - 1];
    const CurvePoint& high = kNiMHRestCurve[i];
    const double along =
        (state_of_charge_ - low.state_of_charge) / (high.state_of_charge - low.state_of_charge);
    return low.millivolts +
           static_cast<int>(std::lround(along * (high.millivolts - low.millivolts)));
}

int BatteryPack::ResistanceMilliohm() const {
    if (config_.chemistry == Chemistry::kAlkaline) return kAlkalineResistanceMilliohm;
    const int tenths_c = PackTenthsC();
    if (tenths_c >= 60) return kNiMHResistanceMilliohm;
    return kNiMHResistanceMilliohm + (60 - tenths_c) * 250 / 81;
}

int BatteryPack::VoltageMv() const {
    if (!config_.fitted) return 0;
    return std::max(0, OpenCircuitMv() + current_ma_ * ResistanceMilliohm() / 1000);
}

Packet BatteryPack::Reading() const {
    Packet packet{};
    packet.Version = config_.version;
    packet.AmbientTempAdc = AmbientAdcFor(ambient_tenths_c_);
    packet.DischargeCount = Counter(discharged_ma_ns_);
    packet.ChargeCount = Counter(charged_ma_ns_);
    if (!config_.fitted) return packet;
    // The two voltage words share the pack voltage: mV = 61 * (Hi + Lo) / 100.
    const int words = (VoltageMv() * 100 + 60) / 61;
    packet.LoVoltAdc = static_cast<WORD>(words / 2);
    packet.HiVoltAdc = static_cast<WORD>(words - words / 2);
    packet.BattTempAdc = PackAdcFor(PackTenthsC());
    packet.Status = static_cast<WORD>(static_cast<WORD>(phase_) & kStatusChargePhase);
    packet.Status |= kStatusBatteryValid;
    if (config_.chemistry == Chemistry::kAlkaline) packet.Status |= kStatusAlkalinePack;
    if (full_charge_) packet.Status |= kStatusFullCharge;
    return packet;
}

}  // namespace sim::pic
