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

}  // namespace

bool GaugeCycleSteps(GaugeState& g, PowerStatusRecord& record, CycleEnv& env, PicPacket& packet) {
    const LONG cap = g.Capacity.load();
    const DWORD poll_ms = g.PollInterval.load();

    // External power: GPIO 9 low. Tell the power manager and the backlight when it changes.
    const bool ac = env.AcOnline();
    if (ac && g.AcOnline == 0) {
        env.SignalUserActivity();
        env.NotifyBacklight(1);
    } else if (!ac && g.AcOnline == 1) {
        env.NotifyBacklight(0);
    }

    // Everything the cycle measures starts out unknown.
    record.BatteryFlag = BATTERY_FLAG_UNKNOWN;
    StorePercent(record, BATTERY_PERCENTAGE_UNKNOWN);
    record.BatteryVoltage = 0;
    record.BatteryCurrent = 0;
    record.BatteryAverageCurrent = 0;
    record.BatteryAverageInterval = 0;
    record.BatteryTemperature = 0;
    record.BatteryChemistry = BATTERY_CHEMISTRY_UNKNOWN;
    g.AcOnline = ac ? 1 : 0;
    record.ACLineStatus = ac ? AC_LINE_ONLINE : AC_LINE_OFFLINE;

    if (!env.ReadPacket(packet)) return false;
    const PicPacket& p = packet;
    g.LastAmbientTempAdc.store(p.AmbientTempAdc);

    // Firmware version: to the registry, and on MX boards to the shared page. A failed
    // registry write is tried again next cycle.
    if (p.Version != g.PublishedPicVersion) {
        if (env.PublishPicVersion(p.Version)) g.PublishedPicVersion = p.Version;
        if (g.MxBoard.load() != 0)
            env.StoreSharedPageVersion(static_cast<BYTE>(p.Version >> 8),
                                       static_cast<BYTE>(p.Version & 0xFF));
    }

    // The PIC asks the gauge to start over; the next command acknowledges it.
    if (p.Status & pic::kStatusResetRequest) {
        g.ResetAckPending = 1;
        g.Charge = kHalfPack * cap;
        g.CalibrationState.store(kUncalibrated);
        env.SaveChargeValid(false);
        std::fill(std::begin(g.VoltageHistory), std::end(g.VoltageHistory), kHistorySentinel);
    }

    if (!(p.Status & pic::kStatusBatteryValid)) return true;

    const bool alkaline = (p.Status & pic::kStatusAlkalinePack) != 0;
    record.BatteryChemistry = alkaline ? BATTERY_CHEMISTRY_ALKALINE : BATTERY_CHEMISTRY_NIMH;
    g.KnownChemistry.store(record.BatteryChemistry);

    // The PIC's counters run freely; the first packet after load gives only the baseline,
    // or the gauge would count charge that it never saw move.
    const LONG d_charge = g.CountersKnown ? CounterDelta(p.ChargeCount, g.LastChargeCount) : 0;
    g.LastChargeCount = p.ChargeCount;
    const LONG d_discharge =
        g.CountersKnown ? CounterDelta(p.DischargeCount, g.LastDischargeCount) : 0;
    g.LastDischargeCount = p.DischargeCount;
    g.CountersKnown = true;
    const LONG current_ma = (d_charge - d_discharge) * CurrentPerCountMa(poll_ms);
    record.BatteryCurrent = current_ma;
    record.BatteryAverageCurrent = current_ma;
    record.BatteryAverageInterval = poll_ms;

    const DWORD mv = PackVoltageMv(p.HiVoltAdc, p.LoVoltAdc);
    record.BatteryVoltage = mv;

    bool charging = false;
    if (alkaline) {
        const LONG estimate = AlkalineCharge(mv, cap);
        if (g.CalibrationState.load() != kCalibrated) {
            g.CalibrationState.store(kCalibrated);
            g.Charge = estimate;
            env.SaveChargeValid(true);
        } else {
            g.Charge = std::min(g.Charge, estimate);
        }
    } else {
        record.BatteryTemperature = NimhTemperatureTenths(p.BattTempAdc);

        // The charge is not known: ask for it once the shell can show the question.
        if (g.ShellReady.load() != 0 && g.CalibrationState.load() == kUncalibrated) {
            const DWORD form = env.ReadChargeForm();
            if (form == kChargeFormRestore) {
                Restore restore{&g, env.ReadSavedCharge()};
                env.WithNestedLock(
                    [](void* context) {
                        auto* r = static_cast<Restore*>(context);
                        r->g->Charge = r->saved;
                        r->g->CalibrationState.store(kCalibrated);
                    },
                    &restore);
                env.SaveChargeValid(true);
            } else if (form == kChargeFormDialog) {
                g.CalibrationState.store(kRequested);
                env.SignalDialogRequest();
            } else {
                g.CalibrationState.store(kRequested);
                env.StartControlPanel();
            }
        }

        const WORD phase = p.Status & pic::kStatusChargePhase;
        charging = phase >= 1 && phase <= 7;

        if (p.Status & pic::kStatusFullCharge) {
            record.BatteryCurrent = 0;
            record.BatteryAverageCurrent = 0;
            record.BatteryAverageInterval = poll_ms;
            record.BatteryFlag = charging ? BATTERY_FLAG_CHARGING : BATTERY_FLAG_HIGH;
            g.Charge = kFullPack * cap;
            g.SavedCharge = g.Charge;
            g.CalibrationState.store(kCalibrated);
            g.MaxPercent = kFullMaxPercent;
            g.LastDischargeCount = 0;
            env.SaveCharge(g.Charge);
            env.SaveChargeValid(true);
        } else {
            const LONG compensated_mv = CompensatedVoltage(
                static_cast<LONG>(mv), record.BatteryCurrent, record.BatteryTemperature);
            bool low_region = false;
            LONG estimate = 0;
            if (mv < kNimhLowRegionMv) {
                low_region = true;
                estimate = NimhMeasuredEstimate(mv, cap);
            } else if (compensated_mv < kNimhCompensatedLowMv && !charging) {
                low_region = true;
                estimate = NimhCompensatedEstimate(compensated_mv, cap);
            }
            if (low_region) {
                if (g.CalibrationState.load() == kRequested) {
                    g.CalibrationState.store(kCalibrated);
                    record.BatteryFlag = BATTERY_FLAG_LOW;
                    g.Charge = estimate;
                    env.SaveChargeValid(true);
                } else if (g.Charge < kLowChargeThreshold * cap) {
                    record.BatteryFlag = BATTERY_FLAG_LOW;
                    g.Charge = estimate;
                } else {
                    g.Charge -= kLowRegionStep * cap;
                    record.BatteryFlag = BATTERY_FLAG_HIGH;
                }
            } else {
                record.BatteryFlag = BATTERY_FLAG_HIGH;
                // While the user is asked, the count stands still.
                if (g.CalibrationState.load() != kRequested) {
                    // A charge restored from the registry can lie anywhere in 32 bits.
                    g.Charge = SaturateToLong(int64_t{g.Charge} + kUnitsPerChargeCount * d_charge -
                                              kUnitsPerDischargeCount * d_discharge);
                    if (g.Charge < kCountingFloor * cap && !charging)
                        g.Charge = kCountingFloor * cap;
                }
            }
        }
    }

    // 1 percent to MaxPercent.
    if (g.Charge < kUnitsPerPercent * cap) {
        g.Charge = kUnitsPerPercent * cap;
    } else if (g.Charge > g.MaxPercent * kUnitsPerPercent * cap) {
        g.Charge = g.MaxPercent * kUnitsPerPercent * cap;
    }
    if (g.Charge < k95PercentLine * cap) g.MaxPercent = kDefaultMaxPercent;

    const int64_t saved = g.SavedCharge;  // as restored from the registry, any 32-bit value
    if (g.CalibrationState.load() == kCalibrated && !alkaline &&
        (g.Charge > saved + kSaveHysteresisUnits || g.Charge < saved - kSaveHysteresisUnits)) {
        g.SavedCharge = g.Charge;
        env.SaveCharge(g.Charge);
    }

    const DWORD percent = static_cast<DWORD>(g.Charge) / static_cast<DWORD>(kUnitsPerPercent * cap);
    StorePercent(record, static_cast<BYTE>(percent));
    if (alkaline)
        record.BatteryFlag = percent < kAlkalineLowPercent ? BATTERY_FLAG_LOW : BATTERY_FLAG_HIGH;
    if (charging) record.BatteryFlag = BATTERY_FLAG_CHARGING;

    g.VoltageHistory[g.HistoryIndex] = p.LoVoltAdc;
    g.HistoryIndex = static_cast<BYTE>((g.HistoryIndex + 1) % 4);

    // Low-battery watch: off external power, a history average below the critical voltage
    // asks for a suspend every CriticalRepeatCycles cycles.
    if (ac) {
        g.CriticalCount = 0;
    } else {
        const DWORD average_mv = HistoryAverageMv(g.VoltageHistory);
        const DWORD critical_mv = alkaline ? kAlkalineCriticalMv : kNimhCriticalMv;
        if (average_mv < critical_mv) {
            record.BatteryFlag = BATTERY_FLAG_CRITICAL;
            if (g.CriticalCount >= CriticalRepeatCycles(poll_ms)) {
                g.CriticalCount = 0;
                env.RequestSuspend();
            }
            ++g.CriticalCount;
        } else {
            g.CriticalCount = 0;
        }
    }
    return true;
}
