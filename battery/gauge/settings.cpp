// Reading and writing the gauge's registry values. Start-up reads every setting once and
// writes the defaults of missing ones back, so that the key shows the values in force;
// the saved charge and its validity are written whenever the gauge changes them.
#include "battery/gauge/settings.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "battery/gauge/cycle_math.h"
#include "battery/gauge/gauge.h"
#include "ce/kernel.h"
#include "ce/registry.h"

namespace {

constexpr LPCWSTR kGaugeKey = u"Drivers\\BuiltIn\\Battery";
constexpr DWORD kDefaultPowerFailPriority = 25;
constexpr DWORD kDefaultPowerFailDebounceMs = 8;
constexpr DWORD kPicVersionBytes = 16;  // "255.255", its terminator, zero fill

// A value counts as present when a 4-byte read of it succeeds, whatever its type; one
// stored shorter than 4 bytes gives its bytes and zeros above them, as the read leaves them.
bool ReadDword(HKEY key, LPCWSTR name, DWORD& value) {
    DWORD data = 0, type = 0, size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
        ERROR_SUCCESS)
        return false;
    value = data;
    return true;
}

void WriteDword(HKEY key, LPCWSTR name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

HKEY OpenGaugeKey() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kGaugeKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// The range a setting must lie in for the gauge to work with it.
struct Range {
    DWORD low;
    DWORD high;
};
constexpr Range kAnyValue{0, 0xFFFFFFFFu};
constexpr Range kCapacityRange{kMinCapacityMah, kMaxCapacityMah};
constexpr Range kPollIntervalRange{kMinPollIntervalMs, kMaxPollIntervalMs};

// A setting read at start-up. A missing one takes the default, which is also written back
// so that the key shows the value in force. A stored one outside the range is not used,
// but it stays in the registry (it is the user's): the default applies until the next
// start-up, and a debug line says which value was ignored.
DWORD LoadSetting(HKEY key, LPCWSTR name, DWORD fallback, Range range) {
    DWORD value = 0;
    if (!ReadDword(key, name, value)) {
        WriteDword(key, name, fallback);
        return fallback;
    }
    if (value >= range.low && value <= range.high) return value;
    NKDbgPrintfW(u"CellWatch: the registry value %s = %u is outside %u..%u and is ignored; %u "
                 u"is used, the stored value is kept\r\n",
                 name, value, range.low, range.high, fallback);
    return fallback;
}

void RestoreSavedCharge(HKEY key) {
    const LONG half_pack = 200 * Gauge.Capacity.load();
    DWORD soft_reset = 0;
    if (!ReadDword(key, u"SoftReset", soft_reset)) {
        Gauge.Charge = half_pack;
        return;
    }
    if (soft_reset == 0) return;
    DWORD valid = 0;
    if (ReadDword(key, u"ChargeValid", valid) && valid != 0) {
        DWORD charge = 0;
        if (!ReadDword(key, u"Charge", charge)) {
            Gauge.Charge = half_pack;
        } else {
            Gauge.MaxPercent = 100;
            Gauge.Charge = static_cast<LONG>(charge);
            Gauge.SavedCharge = Gauge.Charge;
            Gauge.CalibrationState.store(kCalibrated);
            SaveChargeValid();
        }
    }
    WriteDword(key, u"SoftReset", 0);
}

}  // namespace

void LoadGaugeSettings(HANDLE power_fail_thread) {
    HKEY key = OpenGaugeKey();
    if (!key) {
        Gauge.Capacity.store(kDefaultCapacityMah);
        Gauge.PollInterval.store(kDefaultPollIntervalMs);
        return;
    }
    Gauge.LogEnable = static_cast<LONG>(LoadSetting(key, u"LogEnable", 0, kAnyValue));
    Gauge.PollInterval.store(
        LoadSetting(key, u"PollInterval", kDefaultPollIntervalMs, kPollIntervalRange));
    Gauge.Vehicle.store(static_cast<LONG>(LoadSetting(key, u"Vehicle", 0, kAnyValue)));
    Gauge.Capacity.store(
        static_cast<LONG>(LoadSetting(key, u"Capacity", kDefaultCapacityMah, kCapacityRange)));

    DWORD priority = kDefaultPowerFailPriority;
    ReadDword(key, u"PFIpriority256", priority);
    if (power_fail_thread) {
        CeSetThreadPriority(power_fail_thread, static_cast<int>(priority));
        PowerFail.Priority = static_cast<int>(priority);
    }
    DWORD debounce_ms = kDefaultPowerFailDebounceMs;
    ReadDword(key, u"PFIdebounce", debounce_ms);
    PowerFail.DebounceMs = debounce_ms;

    RestoreSavedCharge(key);
    RegCloseKey(key);
}

void WriteChargeValue(LONG charge) {
    WriteGaugeDword(u"Charge", static_cast<DWORD>(charge));
}

void WriteChargeValid(bool calibrated) {
    WriteGaugeDword(u"ChargeValid", calibrated ? 1 : 0);
}

void SaveCharge() {
    WriteChargeValue(Gauge.Charge);
}

void SaveChargeValid() {
    WriteChargeValid(Gauge.CalibrationState.load() == kCalibrated);
}

LONG ReadSavedCharge() {
    const LONG half_pack = 200 * Gauge.Capacity.load();
    HKEY key = OpenGaugeKey();
    if (!key) return half_pack;
    DWORD charge = 0;
    const bool present = ReadDword(key, u"Charge", charge);
    RegCloseKey(key);
    return present ? static_cast<LONG>(charge) : half_pack;
}

DWORD ReadChargeForm() {
    HKEY key = OpenGaugeKey();
    if (!key) return kDefaultChargeForm;
    DWORD form = kDefaultChargeForm;
    if (!ReadDword(key, u"ChargeForm", form)) form = kDefaultChargeForm;
    RegCloseKey(key);
    return form;
}

bool WritePicVersion(WORD version) {
    WCHAR text[kPicVersionBytes / sizeof(WCHAR)] = {};
    const std::u16string formatted = PicVersionText(version);
    std::memcpy(text, formatted.data(),
                std::min(formatted.size(), sizeof text / sizeof text[0] - 1) * sizeof(WCHAR));
    HKEY key = OpenGaugeKey();
    if (!key) return false;
    const LONG result = RegSetValueExW(key, u"PICVersion", 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(text), kPicVersionBytes);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

void WriteGaugeDword(LPCWSTR name, DWORD value) {
    HKEY key = OpenGaugeKey();
    if (!key) return;
    WriteDword(key, name, value);
    RegCloseKey(key);
}
