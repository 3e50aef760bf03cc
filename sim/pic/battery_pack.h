// The battery pack behind the microcontroller, and its charger: what the microcontroller
// measures and counts. A three-cell NiMH or alkaline pack with a capacity, a state of
// charge, the device's load and, while external power is present, a charger that runs
// through its phases (pre-charge of a flat pack, fast charge, top-off) to the end of
// charge. A pack run flat gives no more current until the charger has put some back.
// Time is the platform clock: AdvanceTo integrates the currents over the time
// since the last call, so a reading reflects every second that passed.
//
//   sim::pic::BatteryPack pack({.chemistry = sim::pic::Chemistry::kNiMH});
//   pack.SetExternalPower(true, ce::clock::Now());
//   pack.AdvanceTo(ce::clock::Now() + std::chrono::hours(1));
//   sim::pic::Packet reading = pack.Reading();
#pragma once

#include "ce/clock.h"
#include "sim/pic/packet.h"

namespace sim::pic {

enum class Chemistry { kNiMH, kAlkaline };

// Charger phases as the status word reports them (1..7 means charging).
enum class ChargePhase : WORD {
    kIdle = 0,
    kPreCharge = 1,  // a flat pack: a small current until it takes a fast charge
    kFastCharge = 2,
    kTopOff = 3,
    kComplete = 8,  // end of charge: the charger holds the full pack
};

struct PackConfig {
    Chemistry chemistry = Chemistry::kNiMH;
    bool fitted = true;  // a pack is in the slot (the BatteryValid bit)
    int capacity_mah = 4000;
    double state_of_charge = 0.8;  // 0 (flat) .. 1 (full)
    int load_ma = 250;             // the device's draw while it runs from the pack
    int fast_charge_ma = 1000;
    int trickle_charge_ma = 400;  // pre-charge and top-off
    int ambient_tenths_c = 250;
    WORD version = 0x0107;  // firmware 1.07
    bool external_power = false;
};

class BatteryPack {
  public:
    explicit BatteryPack(const PackConfig& config = {}, ce::clock::Nanos now = {});

    // Integrates from the last time to `now`; an earlier `now` changes nothing, unless it
    // is more than a minute earlier: then the clock was restarted and the pack carries on
    // from `now`.
    void AdvanceTo(ce::clock::Nanos now);
    // Each of these first advances to `now`.
    void SetExternalPower(bool present, ce::clock::Nanos now);
    void SetLoad(int load_ma, ce::clock::Nanos now);
    void SetAmbient(int tenths_c, ce::clock::Nanos now);
    void SetStateOfCharge(double state_of_charge, ce::clock::Nanos now);
    // Another pack in the slot: its chemistry, capacity, charge and whether one is fitted
    // come from `pack`, and it starts at the ambient temperature. What belongs to the board
    // stays as it is: the device's load, the charger and external power, and the
    // microcontroller's coulomb counters and firmware version. The charger starts over on
    // the new pack, as when external power comes.
    void SwapPack(const PackConfig& pack, ce::clock::Nanos now);

    // The readings as of the last advance, without the reset-request bit.
    Packet Reading() const;

    double StateOfCharge() const { return state_of_charge_; }
    ChargePhase Phase() const { return phase_; }
    bool FullCharge() const { return full_charge_; }
    // Terminal voltage in mV and current into the pack in mA, as of the last advance.
    int VoltageMv() const;
    int CurrentMa() const { return current_ma_; }
    // The device's draw while it runs from the pack, as last set.
    int LoadMa() const { return load_ma_; }
    int PackTenthsC() const { return ambient_tenths_c_ + heating_tenths_c_; }
    // The configuration the pack was made with, its chemistry, capacity and fitting as of
    // the last swap (the load, the charge and the power change on their own).
    const PackConfig& Config() const { return config_; }

  private:
    void Step(ce::clock::Nanos step);
    // The charger's phase for the pack as it is now, when external power is present.
    void StartCharger();
    void UpdateCurrent();
    int OpenCircuitMv() const;
    int ResistanceMilliohm() const;

    PackConfig config_;
    ce::clock::Nanos last_{};
    double state_of_charge_;
    bool external_power_;
    int load_ma_;
    int ambient_tenths_c_;
    int heating_tenths_c_ = 0;
    double heating_exact_ = 0;
    ChargePhase phase_ = ChargePhase::kIdle;
    bool full_charge_ = false;
    int current_ma_ = 0;
    // Charge counted, in mA x ns (exact integers, 3.6e12 to the mAh).
    int64_t discharged_ma_ns_ = 0;  // since the last end of charge
    int64_t charged_ma_ns_ = 0;
};

}  // namespace sim::pic
