// The steps of one gauge cycle. An alkaline pack is gauged from its voltage alone on a
// line that may only fall; a NiMH pack by counting the PIC's charge and discharge counts,
// pulled towards a voltage estimate near empty, set to full when the PIC reports the end
// of a charge, and calibrated by the user when the count is not trusted.
#include "battery/gauge/cycle_core.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "battery/gauge/cycle_math.h"

namespace {

// Charge thresholds in units of Capacity (one percent is 4 * Capacity units).
constexpr LONG kHalfPack = 200;
constexpr LONG kFullPack = 400;
constexpr LONG kLowChargeThreshold = 120;  // 30 %: below it the estimate replaces the count
constexpr LONG kLowRegionStep = 40;        // 10 % taken off per cycle above the threshold
constexpr LONG kCountingFloor = 40;        // 10 %: lowest charge counting alone reaches
constexpr LONG kUnitsPerPercent = 4;
constexpr LONG k95PercentLine = 380;
constexpr LONG kDefaultMaxPercent = 95;
constexpr LONG kFullMaxPercent = 100;
// Charge units per counter count.
constexpr LONG kUnitsPerChargeCount = 92;  // charging is 92 % efficient
constexpr LONG kUnitsPerDischargeCount = 100;
constexpr LONG kSaveHysteresisUnits = 2000;  // 5 mAh
constexpr DWORD kAlkalineLowPercent = 15;
// Voltage thresholds, mV.
constexpr DWORD kNimhLowRegionMv = 3300;
constexpr LONG kNimhCompensatedLowMv = 3400;
constexpr DWORD kAlkalineCriticalMv = 2700;
constexpr DWORD kNimhCriticalMv = 3100;
constexpr WORD kHistorySentinel = 0x7FFF;
constexpr DWORD kChargeFormRestore = 0;
constexpr DWORD kChargeFormDialog = 2;

// BatteryLifePercent is also read without GaugeLock (private code 3, the poll thread's
// command byte), so it is stored whole as an atomic byte.
void StorePercent(PowerStatusRecord& record, BYTE percent) {
    std::atomic_ref<BYTE>(record.BatteryLifePercent).store(percent, std::memory_order_relaxed);
}

struct Restore {
    GaugeState* g;
    LONG saved;
};

// What every step of one cycle works on.
struct Cycle {
    GaugeState& g;
    PowerStatusRecord& record;
    CycleEnv& env;
    const LONG cap;       // the pack's capacity unit
    const DWORD poll_ms;  // the cycle's period
    const bool ac;        // external power, as GPIO 9 reads this cycle
};

// The counts the PIC's counters moved by since the last packet.
struct CounterDeltas {
    LONG charge = 0;
    LONG discharge = 0;
};

// External power: GPIO 9 low. Tell the power manager and the backlight when it changes.
void FollowExternalPower(Cycle& c) {
    if (c.ac && c.g.AcOnline == 0) {
        c.env.SignalUserActivity();
        c.env.NotifyBacklight(1);
    } else if (!c.ac && c.g.AcOnline == 1) {
        c.env.NotifyBacklight(0);
    }
}

// Everything the cycle measures starts out unknown; the AC line is known already.
void ResetRecord(Cycle& c) {
    c.record.BatteryFlag = BATTERY_FLAG_UNKNOWN;
    StorePercent(c.record, BATTERY_PERCENTAGE_UNKNOWN);
    c.record.BatteryVoltage = 0;
    c.record.BatteryCurrent = 0;
    c.record.BatteryAverageCurrent = 0;
    c.record.BatteryAverageInterval = 0;
    c.record.BatteryTemperature = 0;
    c.record.BatteryChemistry = BATTERY_CHEMISTRY_UNKNOWN;
    c.g.AcOnline = c.ac ? 1 : 0;
    c.record.ACLineStatus = c.ac ? AC_LINE_ONLINE : AC_LINE_OFFLINE;
}

// Firmware version: to the registry, and on MX boards to the shared page. A failed
// registry write is tried again next cycle.
void PublishFirmwareVersion(Cycle& c, const PicPacket& p) {
    if (p.Version == c.g.PublishedPicVersion) return;
    if (c.env.PublishPicVersion(p.Version)) c.g.PublishedPicVersion = p.Version;
    if (c.g.MxBoard.load() != 0)
        c.env.StoreSharedPageVersion(static_cast<BYTE>(p.Version >> 8),
                                     static_cast<BYTE>(p.Version & 0xFF));
}

// The PIC asks the gauge to start over; the next command acknowledges it.
void TakeResetRequest(Cycle& c, const PicPacket& p) {
    if (!(p.Status & pic::kStatusResetRequest)) return;
    c.g.ResetAckPending = 1;
    c.g.Charge = kHalfPack * c.cap;
    c.g.CalibrationState.store(kUncalibrated);
    c.env.SaveChargeValid(false);
    std::fill(std::begin(c.g.VoltageHistory), std::end(c.g.VoltageHistory), kHistorySentinel);
}

// The pack's chemistry, as the PIC reports it; true for an alkaline pack.
bool TakeChemistry(Cycle& c, const PicPacket& p) {
    const bool alkaline = (p.Status & pic::kStatusAlkalinePack) != 0;
    c.record.BatteryChemistry = alkaline ? BATTERY_CHEMISTRY_ALKALINE : BATTERY_CHEMISTRY_NIMH;
    c.g.KnownChemistry.store(c.record.BatteryChemistry);
    return alkaline;
}

// The PIC's counters run freely; the first packet after load gives only the baseline,
// or the gauge would count charge that it never saw move. The current follows from them.
CounterDeltas TakeCounters(Cycle& c, const PicPacket& p) {
    CounterDeltas d;
    d.charge = c.g.CountersKnown ? CounterDelta(p.ChargeCount, c.g.LastChargeCount) : 0;
    c.g.LastChargeCount = p.ChargeCount;
    d.discharge = c.g.CountersKnown ? CounterDelta(p.DischargeCount, c.g.LastDischargeCount) : 0;
    c.g.LastDischargeCount = p.DischargeCount;
    c.g.CountersKnown = true;
    const LONG current_ma = (d.charge - d.discharge) * CurrentPerCountMa(c.poll_ms);
    c.record.BatteryCurrent = current_ma;
    c.record.BatteryAverageCurrent = current_ma;
    c.record.BatteryAverageInterval = c.poll_ms;
    return d;
}

// An alkaline pack: its voltage alone, on a line that may only fall.
void GaugeAlkaline(Cycle& c, DWORD mv) {
    const LONG estimate = AlkalineCharge(mv, c.cap);
    if (c.g.CalibrationState.load() != kCalibrated) {
        c.g.CalibrationState.store(kCalibrated);
        c.g.Charge = estimate;
        c.env.SaveChargeValid(true);
    } else {
        c.g.Charge = std::min(c.g.Charge, estimate);
    }
}

// The charge is not known: ask for it once the shell can show the question, the way
// "ChargeForm" says (restore the saved charge, the setup dialog, or the control panel).
void AskForChargeLevel(Cycle& c) {
    if (c.g.ShellReady.load() == 0 || c.g.CalibrationState.load() != kUncalibrated) return;
    const DWORD form = c.env.ReadChargeForm();
    if (form == kChargeFormRestore) {
        Restore restore{&c.g, c.env.ReadSavedCharge()};
        c.env.WithNestedLock(
            [](void* context) {
                auto* r = static_cast<Restore*>(context);
                r->g->Charge = r->saved;
                r->g->CalibrationState.store(kCalibrated);
            },
            &restore);
        c.env.SaveChargeValid(true);
    } else if (form == kChargeFormDialog) {
        c.g.CalibrationState.store(kRequested);
        c.env.SignalDialogRequest();
    } else {
        c.g.CalibrationState.store(kRequested);
        c.env.StartControlPanel();
    }
}

// The PIC reports the end of a charge: the pack is full, and the count trusted.
void TakeFullCharge(Cycle& c, bool charging) {
    c.record.BatteryCurrent = 0;
    c.record.BatteryAverageCurrent = 0;
    c.record.BatteryAverageInterval = c.poll_ms;
    c.record.BatteryFlag = charging ? BATTERY_FLAG_CHARGING : BATTERY_FLAG_HIGH;
    c.g.Charge = kFullPack * c.cap;
    c.g.SavedCharge = c.g.Charge;
    c.g.CalibrationState.store(kCalibrated);
    c.g.MaxPercent = kFullMaxPercent;
    c.g.LastDischargeCount = 0;
    c.env.SaveCharge(c.g.Charge);
    c.env.SaveChargeValid(true);
}

// Near empty (the measured voltage, or the voltage compensated for current and
// temperature off the charger, in the low region): the voltage estimate of the charge.
bool LowRegionEstimate(Cycle& c, DWORD mv, bool charging, LONG* estimate) {
    const LONG compensated_mv = CompensatedVoltage(static_cast<LONG>(mv), c.record.BatteryCurrent,
                                                   c.record.BatteryTemperature);
    if (mv < kNimhLowRegionMv) {
        *estimate = NimhMeasuredEstimate(mv, c.cap);
        return true;
    }
    if (compensated_mv < kNimhCompensatedLowMv && !charging) {
        *estimate = NimhCompensatedEstimate(compensated_mv, c.cap);
        return true;
    }
    return false;
}

// In the low region the count is pulled towards the estimate: taken at once when the user
// was being asked or the count is low already, else stepped down.
void PullTowardsEstimate(Cycle& c, LONG estimate) {
    if (c.g.CalibrationState.load() == kRequested) {
        c.g.CalibrationState.store(kCalibrated);
        c.record.BatteryFlag = BATTERY_FLAG_LOW;
        c.g.Charge = estimate;
        c.env.SaveChargeValid(true);
    } else if (c.g.Charge < kLowChargeThreshold * c.cap) {
        c.record.BatteryFlag = BATTERY_FLAG_LOW;
        c.g.Charge = estimate;
    } else {
        c.g.Charge -= kLowRegionStep * c.cap;
        c.record.BatteryFlag = BATTERY_FLAG_HIGH;
    }
}

// Above the low region the charge follows the PIC's counts, down to the counting floor.
void CountCharge(Cycle& c, const CounterDeltas& d, bool charging) {
    c.record.BatteryFlag = BATTERY_FLAG_HIGH;
    // While the user is asked, the count stands still.
    if (c.g.CalibrationState.load() == kRequested) return;
    // A charge restored from the registry can lie anywhere in 32 bits.
    c.g.Charge = SaturateToLong(int64_t{c.g.Charge} + kUnitsPerChargeCount * d.charge -
                                kUnitsPerDischargeCount * d.discharge);
    if (c.g.Charge < kCountingFloor * c.cap && !charging) c.g.Charge = kCountingFloor * c.cap;
}

// A NiMH pack: its temperature, the question for the charge level, then full charge, the
// voltage estimate near empty, or the count. Returns whether the pack is charging.
bool GaugeNimh(Cycle& c, const PicPacket& p, const CounterDeltas& d, DWORD mv) {
    c.record.BatteryTemperature = NimhTemperatureTenths(p.BattTempAdc);
    AskForChargeLevel(c);
    const WORD phase = p.Status & pic::kStatusChargePhase;
    const bool charging = phase >= 1 && phase <= 7;
    if (p.Status & pic::kStatusFullCharge) {
        TakeFullCharge(c, charging);
        return charging;
    }
    LONG estimate = 0;
    if (LowRegionEstimate(c, mv, charging, &estimate))
        PullTowardsEstimate(c, estimate);
    else
        CountCharge(c, d, charging);
    return charging;
}

// 1 percent to MaxPercent; below 95 % the ceiling is 95 % again.
void ClampCharge(Cycle& c) {
    if (c.g.Charge < kUnitsPerPercent * c.cap) {
        c.g.Charge = kUnitsPerPercent * c.cap;
    } else if (c.g.Charge > c.g.MaxPercent * kUnitsPerPercent * c.cap) {
        c.g.Charge = c.g.MaxPercent * kUnitsPerPercent * c.cap;
    }
    if (c.g.Charge < k95PercentLine * c.cap) c.g.MaxPercent = kDefaultMaxPercent;
}

// A calibrated NiMH count is saved once it has moved by more than the hysteresis.
void SaveChargeWhenMoved(Cycle& c, bool alkaline) {
    const int64_t saved = c.g.SavedCharge;  // as restored from the registry, any 32-bit value
    if (c.g.CalibrationState.load() == kCalibrated && !alkaline &&
        (c.g.Charge > saved + kSaveHysteresisUnits || c.g.Charge < saved - kSaveHysteresisUnits)) {
        c.g.SavedCharge = c.g.Charge;
        c.env.SaveCharge(c.g.Charge);
    }
}

// The percent and the battery flag the record reports.
void PublishPercent(Cycle& c, bool alkaline, bool charging) {
    const DWORD percent =
        static_cast<DWORD>(c.g.Charge) / static_cast<DWORD>(kUnitsPerPercent * c.cap);
    StorePercent(c.record, static_cast<BYTE>(percent));
    if (alkaline)
        c.record.BatteryFlag = percent < kAlkalineLowPercent ? BATTERY_FLAG_LOW : BATTERY_FLAG_HIGH;
    if (charging) c.record.BatteryFlag = BATTERY_FLAG_CHARGING;
}

// The last four low-voltage readings, for the low-battery watch.
void RememberVoltage(Cycle& c, const PicPacket& p) {
    c.g.VoltageHistory[c.g.HistoryIndex] = p.LoVoltAdc;
    c.g.HistoryIndex = static_cast<BYTE>((c.g.HistoryIndex + 1) % 4);
}

// Low-battery watch: off external power, a history average below the critical voltage
// asks for a suspend every CriticalRepeatCycles cycles.
void WatchCriticalVoltage(Cycle& c, bool alkaline) {
    if (c.ac) {
        c.g.CriticalCount = 0;
        return;
    }
    const DWORD average_mv = HistoryAverageMv(c.g.VoltageHistory);
    const DWORD critical_mv = alkaline ? kAlkalineCriticalMv : kNimhCriticalMv;
    if (average_mv >= critical_mv) {
        c.g.CriticalCount = 0;
        return;
    }
    c.record.BatteryFlag = BATTERY_FLAG_CRITICAL;
    if (c.g.CriticalCount >= CriticalRepeatCycles(c.poll_ms)) {
        c.g.CriticalCount = 0;
        c.env.RequestSuspend();
    }
    ++c.g.CriticalCount;
}

}  // namespace

bool GaugeCycleSteps(GaugeState& g, PowerStatusRecord& record, CycleEnv& env, PicPacket& packet) {
    Cycle c{g, record, env, g.Capacity.load(), g.PollInterval.load(), env.AcOnline()};
    FollowExternalPower(c);
    ResetRecord(c);
    if (!env.ReadPacket(packet)) return false;
    const PicPacket& p = packet;
    g.LastAmbientTempAdc.store(p.AmbientTempAdc);
    PublishFirmwareVersion(c, p);
    TakeResetRequest(c, p);
    if (!(p.Status & pic::kStatusBatteryValid)) return true;

    const bool alkaline = TakeChemistry(c, p);
    const CounterDeltas deltas = TakeCounters(c, p);
    const DWORD mv = PackVoltageMv(p.HiVoltAdc, p.LoVoltAdc);
    record.BatteryVoltage = mv;
    bool charging = false;
    if (alkaline)
        GaugeAlkaline(c, mv);
    else
        charging = GaugeNimh(c, p, deltas, mv);

    ClampCharge(c);
    SaveChargeWhenMoved(c, alkaline);
    PublishPercent(c, alkaline, charging);
    RememberVoltage(c, p);
    WatchCriticalVoltage(c, alkaline);
    return true;
}
