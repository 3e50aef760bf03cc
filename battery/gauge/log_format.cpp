// Text of the battery CSV log: its header, its lines and its file name.
#include <cstdio>

#include "battery/gauge/battery_log.h"
#include "ce/format.h"

// Turns the gauge's readings into CSV text and remembers low-battery transitions for it; no file
// is opened here. The 23 column names must keep the order of the conversions in FormatLogLine,
// where the three time fields form one column. A device id goes through FileNameSafeDeviceId
// before LogFileName puts it in a path.
const char kBatteryLogHeader[] =
    "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
    "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,SPS BatteryFlag,"
    "SPS BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,SPS BatteryTemperature,"
    "SPS BatteryChemistry,Reboot,Suspend,PFI IRQ,PFI Critical Suspend,Low Batt,Very Low "
    "Batt\r\n";

std::string FormatLogLine(const SYSTEMTIME& time, bool have_packet, const PicPacket& packet,
                          const PowerStatusRecord& record, const LogEvents& events) {
    char line[400];
    // %2d pads with a blank, not a zero, so five past nine and three seconds reads " 9: 5: 3".
    const int length = std::snprintf(
        line, sizeof line,
        "%2d:%2d:%2d,%d,%d,%d,%d,%d,%d,0x%X,%d,0x%X,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d\r\n",
        time.wHour, time.wMinute, time.wSecond, have_packet ? 1 : 0, packet.HiVoltAdc,
        packet.LoVoltAdc, packet.BattTempAdc, packet.DischargeCount, packet.ChargeCount,
        unsigned{packet.Version}, packet.AmbientTempAdc, unsigned{packet.Status},
        record.ACLineStatus, record.BatteryFlag, record.BatteryLifePercent,
        static_cast<int>(record.BatteryVoltage), static_cast<int>(record.BatteryCurrent),
        static_cast<int>(record.BatteryTemperature), record.BatteryChemistry,
        static_cast<int>(events.Reboot), static_cast<int>(events.Suspend),
        static_cast<int>(events.PfiIrq), static_cast<int>(events.PfiCriticalSuspend),
        static_cast<int>(events.LowBatt), static_cast<int>(events.VeryLowBatt));
    if (length < 0) return {};
    // snprintf returns the length the whole text needed, even when it was cut. A result of 450
    // would therefore yield the 399 characters that fit before the terminator.
    return std::string(line, static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1);
}

std::u16string FileNameSafeDeviceId(const std::u16string& device_id) {
    std::u16string safe = device_id;
    for (size_t i = 0; i < safe.size(); ++i) {
        const char16_t c = safe[i];
        const bool path_char = c == u'\\' || c == u'/' || c == u':';
        const bool control = c < 0x20 || c == 0x7F;
        // Neighbours are looked up in device_id, not in the copy being changed: in "a..b" the
        // first dot is already '_' in the copy, and the second would survive. The result is
        // "a__b", while the lone dot of "a.b" stays.
        const bool dot_run = c == u'.' && ((i > 0 && device_id[i - 1] == u'.') ||
                                           (i + 1 < device_id.size() && device_id[i + 1] == u'.'));
        if (path_char || control || dot_run) safe[i] = u'_';
    }
    return safe;
}

std::u16string LogFileName(const std::u16string& safe_device_id, const SYSTEMTIME& date) {
    return ce::FormatW(u"Battery Logs\\%s_%d_%02d_%02d.csv", safe_device_id.c_str(), date.wYear,
                       date.wMonth, date.wDay);
}

// Sets an event only when the flag differs from the last low level noted. Other flag values leave
// LastLowFlag alone, so low, high, low counts once, whereas low, critical, low sets LowBatt again.
void NoteLowBatteryEvents(GaugeState& g, BYTE battery_flag) {
    if (battery_flag == g.LastLowFlag) return;
    if (battery_flag == BATTERY_FLAG_LOW) {
        g.LowBatt.store(1);
        g.LastLowFlag = BATTERY_FLAG_LOW;
    } else if (battery_flag == BATTERY_FLAG_CRITICAL) {
        g.VeryLowBatt.store(1);
        g.LastLowFlag = BATTERY_FLAG_CRITICAL;
    }
}
