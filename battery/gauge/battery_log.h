// The daily CSV log of the gauge's readings: one line per gauge cycle while "LogEnable"
// is set, in "Battery Logs\<device id>_<year>_<month>_<day>.csv".
//
//   WriteLogLine(have_packet, packet);   // last step of the gauge cycle, GaugeLock held
#pragma once

#include <string>

#include "battery/gauge/gauge.h"
#include "battery/gauge/pic_link.h"
#include "ce/kernel.h"

// The six events a line reports, each taken from the gauge state as the line is written.
struct LogEvents {
    LONG Reboot;
    LONG Suspend;
    LONG PfiIrq;
    LONG PfiCriticalSuspend;
    LONG LowBatt;
    LONG VeryLowBatt;
};

// The first line of a new file, CR LF included.
extern const char kBatteryLogHeader[];

// One line, CR LF included.
std::string FormatLogLine(const SYSTEMTIME& time, bool have_packet, const PicPacket& packet,
                          const PowerStatusRecord& record, const LogEvents& events);
// The device-id text as it may appear in a file name: separators, drive and device colons,
// control characters and runs of dots become '_', so the name stays one file inside
// "Battery Logs".
std::u16string FileNameSafeDeviceId(const std::u16string& device_id);
// "Battery Logs\<id>_<yyyy>_<mm>_<dd>.csv".
std::u16string LogFileName(const std::u16string& safe_device_id, const SYSTEMTIME& date);
// Raises LowBatt or VeryLowBatt when BatteryFlag newly became LOW or CRITICAL.
void NoteLowBatteryEvents(GaugeState& g, BYTE battery_flag);

void WriteLogLine(bool have_packet, const PicPacket& packet);
