// The gauge's private control codes on "BAT1:": the setup dialog and other programs read
// and set vehicle mode, the pack capacity and the charge level, read the temperature and
// a compact status, and send the PIC one special command. Caller buffers are reached
// through guarded copies only.
#include <atomic>
#include <cstring>

#include "battery/gauge/cycle_math.h"
#include "battery/gauge/gauge.h"
#include "battery/gauge/gauge_control.h"
#include "battery/gauge/pic_link.h"
#include "battery/gauge/settings.h"
#include "ce/caller.h"
#include "ce/kernel.h"

namespace {

// Values outside these limits are pulled to the nearest one, not refused: a request for 5 percent
// sets 10, and a capacity of 500 mAh sets 1000.
constexpr BYTE kMinUserPercent = 10;
constexpr BYTE kMaxUserPercent = 100;
constexpr DWORD kMinUserCapacityMah = 1000;
constexpr DWORD kMaxUserCapacityMah = 8000;

// The percent is a plain byte in the shared record, so the atomic reference lets GAUGE_GET_PERCENT
// read it without GaugeLock. Relaxed order is enough because no other field is read on the
// strength of this value.
BYTE LifePercent() {
    return std::atomic_ref<BYTE>(PowerStatus.BatteryLifePercent).load(std::memory_order_relaxed);
}
void SetLifePercent(DWORD percent) {
    std::atomic_ref<BYTE>(PowerStatus.BatteryLifePercent)
        .store(static_cast<BYTE>(percent), std::memory_order_relaxed);
}

// Takes no lock, which is what lets GaugeControl answer for an alkaline pack while a cycle holds
// GaugeLock. Before the first valid readings the chemistry is 0 and the pack does not count as
// alkaline.
bool AlkalinePack() {
    return Gauge.KnownChemistry.load() == BATTERY_CHEMISTRY_ALKALINE;
}

// What a code needs of the caller's buffers.
struct Needs {
    DWORD in;   // input bytes, 0 for none
    DWORD out;  // output bytes, 0 for none
};

// These are minimum sizes, and a larger buffer passes. A code that touches a caller buffer must be
// listed here, or its pointer reaches the copy without the null and size check. Codes that fall to
// the default use no buffers.
Needs NeedsOf(DWORD code) {
    switch (code) {
        case GAUGE_GET_VEHICLE:
            return {0, 4};
        case GAUGE_SET_VEHICLE:
            return {1, 0};
        case GAUGE_GET_PERCENT:
            return {0, 1};
        case GAUGE_SET_PERCENT:
            return {1, 0};
        case GAUGE_GET_CAPACITY:
            return {0, 2};
        case GAUGE_SET_CAPACITY:
            return {4, 0};
        case GAUGE_GET_TEMPERATURE:
            return {0, 4};
        case GAUGE_GET_STATUS:
            return {0, kGaugeStatusRecordBytes};
        default:
            return {0, 0};
    }
}

// Output bytes and the byte count reported, through guarded copies.
DWORD Reply(PBYTE out, const void* data, DWORD size, PDWORD returned, DWORD count) {
    // The data goes out before the count, so a failed data copy leaves the caller's count
    // untouched.
    if (!ce::CopyToCaller(out, data, size)) return ERROR_INVALID_PARAMETER;
    // The count is optional: a null pointer or a count of 0 skips it, and GAUGE_GET_STATUS relies
    // on the latter.
    if (returned && count && !ce::CopyToCaller(returned, &count, sizeof count))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

void FillStatusRecord(GaugeStatusRecord& r) {
    // Fields that do not apply in the present state stay 0, and the whole record, padding
    // included, is later copied to the caller.
    std::memset(&r, 0, sizeof r);
    r.PollInterval = static_cast<WORD>(Gauge.PollInterval.load());
    // Waiting for the lock keeps the fields from one finished cycle; in mid-cycle the record's
    // chemistry would read unknown.
    EnterCriticalSection(&GaugeLock);
    const LONG state = Gauge.CalibrationState.load();
    const bool alkaline = PowerStatus.BatteryChemistry == BATTERY_CHEMISTRY_ALKALINE;
    if (state == kCalibrated) {
        r.Flags |= kStatusCalibrated;
        r.Percent = PowerStatus.BatteryLifePercent;
    }
    if (alkaline) r.Flags |= kStatusAlkaline;
    // Without kStatusReadings the zeros in voltage, current and temperature mean no reading, not a
    // measured 0.
    if (state == kRequested || state == kCalibrated) {
        r.Flags |= kStatusReadings;
        r.Voltage = static_cast<WORD>(PowerStatus.BatteryVoltage);
        // Only the low 16 bits are kept, so a current of -500 mA goes out as the bit pattern
        // 0xFE0C.
        r.AverageCurrent = static_cast<WORD>(PowerStatus.BatteryAverageCurrent);
        if (!alkaline) r.Temperature = static_cast<WORD>(PowerStatus.BatteryTemperature);
    }
    if (Gauge.Vehicle.load() != 0) r.Flags |= kStatusVehicle;
    if (PowerStatus.BatteryFlag == BATTERY_FLAG_CHARGING) r.Flags |= kStatusCharging;
    if (state == kCalibrated && PowerStatus.BatteryChemistry == BATTERY_CHEMISTRY_NIMH)
        r.Capacity = static_cast<WORD>(Gauge.Capacity.load());
    LeaveCriticalSection(&GaugeLock);
}

}  // namespace

DWORD GaugeControl(DWORD_PTR, DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size,
                   PDWORD returned) {
    // Alkaline packs are gauged from their voltage alone; the answer is success, at once,
    // without waiting for a running cycle.
    if (code == GAUGE_SET_PERCENT && AlkalinePack()) return ERROR_SUCCESS;
    const Needs needs = NeedsOf(code);
    // Runs before any state changes. A missing or short buffer gives ERROR_GEN_FAILURE, while a
    // buffer that cannot be copied gives ERROR_INVALID_PARAMETER later.
    if ((needs.in && (!in || in_size < needs.in)) || (needs.out && (!out || out_size < needs.out)))
        return ERROR_GEN_FAILURE;

    switch (code) {
        case GAUGE_GET_VEHICLE: {
            const BYTE vehicle = static_cast<BYTE>(Gauge.Vehicle.load());
            return Reply(out, &vehicle, 1, returned, 4);
        }
        case GAUGE_SET_VEHICLE: {
            BYTE vehicle = 0;
            if (!ce::CopyFromCaller(&vehicle, in, 1)) return ERROR_INVALID_PARAMETER;
            WriteGaugeDword(u"Vehicle", vehicle);
            EnterCriticalSection(&GaugeLock);
            Gauge.Vehicle.store(vehicle);
            LeaveCriticalSection(&GaugeLock);
            return ERROR_SUCCESS;
        }
        case GAUGE_GET_PERCENT: {
            BYTE percent = 0;
            const LONG state = Gauge.CalibrationState.load();
            // While the user is still being asked, the answer comes from the saved charge: at 4000
            // mAh one percent is 16000 units, so 799200 saved units give 49. An uncalibrated gauge
            // reports 0.
            if (state == kRequested) {
                const DWORD units_per_percent = 4u * static_cast<DWORD>(Gauge.Capacity.load());
                percent =
                    static_cast<BYTE>(static_cast<DWORD>(ReadSavedCharge()) / units_per_percent);
            } else if (state == kCalibrated) {
                percent = LifePercent();
            }
            return Reply(out, &percent, 1, returned, 1);
        }
        case GAUGE_SET_PERCENT: {
            BYTE percent = 0;
            if (!ce::CopyFromCaller(&percent, in, 1)) return ERROR_INVALID_PARAMETER;
            if (percent < kMinUserPercent) percent = kMinUserPercent;
            if (percent > kMaxUserPercent) percent = kMaxUserPercent;
            EnterCriticalSection(&GaugeLock);
            // The cycle that held the lock may have found an alkaline pack.
            if (Gauge.CalibrationState.load() != kUncalibrated && !AlkalinePack()) {
                const LONG cap = Gauge.Capacity.load();
                // 50 percent of 4000 mAh gives 800000 units. The largest accepted pair, 100
                // percent of 8000 mAh, gives 3200000 and fits a LONG.
                Gauge.Charge = percent * cap * 4;
                Gauge.CalibrationState.store(kCalibrated);
                // Lifts the default ceiling of 95, which would otherwise hold down a level the
                // user set to 100.
                Gauge.MaxPercent = 100;
                // Publishes the new percent at once, so a reader need not wait for the next cycle.
                SetLifePercent(static_cast<DWORD>(Gauge.Charge) / static_cast<DWORD>(4 * cap));
                SaveChargeValid();
            }
            LeaveCriticalSection(&GaugeLock);
            return ERROR_SUCCESS;
        }
        case GAUGE_GET_CAPACITY: {
            const WORD capacity = static_cast<WORD>(Gauge.Capacity.load());
            return Reply(out, &capacity, sizeof capacity, returned, 2);
        }
        case GAUGE_SET_CAPACITY: {
            DWORD capacity = 0;
            if (!ce::CopyFromCaller(&capacity, in, sizeof capacity)) return ERROR_INVALID_PARAMETER;
            if (capacity < kMinUserCapacityMah) capacity = kMinUserCapacityMah;
            // The upper limit also keeps the capacity within the 16-bit reply of
            // GAUGE_GET_CAPACITY.
            if (capacity > kMaxUserCapacityMah) capacity = kMaxUserCapacityMah;
            WriteGaugeDword(u"Capacity", capacity);
            // The word is atomic, but storing it under the lock keeps the capacity from changing
            // in the middle of a cycle.
            EnterCriticalSection(&GaugeLock);
            Gauge.Capacity.store(static_cast<LONG>(capacity));
            LeaveCriticalSection(&GaugeLock);
            return ERROR_SUCCESS;
        }
        case GAUGE_RESTORE_CHARGE: {
            // Only a pending request is answered from the registry; a calibrated charge must not
            // be replaced by an older saved one.
            if (Gauge.CalibrationState.load() != kRequested) return ERROR_SUCCESS;
            const LONG saved = ReadSavedCharge();
            EnterCriticalSection(&GaugeLock);
            Gauge.Charge = saved;
            Gauge.CalibrationState.store(kCalibrated);
            SetLifePercent(static_cast<DWORD>(saved) /
                           (4u * static_cast<DWORD>(Gauge.Capacity.load())));
            LeaveCriticalSection(&GaugeLock);
            SaveChargeValid();
            return ERROR_SUCCESS;
        }
        case GAUGE_GET_TEMPERATURE: {
            // Converted on demand from the last raw reading: an ADC value of 1200 lies between the
            // 5 and 10 degree rows and gives 67, or 6.7 degrees.
            const LONG tenths = AmbientTemperatureTenths(Gauge.LastAmbientTempAdc.load());
            return Reply(out, &tenths, sizeof tenths, returned, 4);
        }
        case GAUGE_SEND_COMMAND5:
            // The gauge cycle talks to the PIC under the same lock, so this command cannot fall
            // into the middle of its exchange.
            EnterCriticalSection(&GaugeLock);
            SendPicCommand(pic::kCommand5);
            LeaveCriticalSection(&GaugeLock);
            return ERROR_SUCCESS;
        case GAUGE_GET_STATUS: {
            GaugeStatusRecord record;
            // Filled locally first, so GaugeLock is already released when the caller's memory is
            // touched.
            FillStatusRecord(record);
            return Reply(out, &record, sizeof record, returned, 0);
        }
        default:
            return ERROR_SUCCESS;
    }
}
