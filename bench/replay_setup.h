// What the replay benchmarks share: a recorded battery log to replay, and a fresh device to
// replay it on (a memory hive of the default image with the battery log on, an empty device
// root).
//
//   bench::WriteBatteryLog(folder + "/field.csv", 17280);   // a device day
//   bench::FreshReplayDevice(folder + "/root");
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/files.h"
#include "ce/hive.h"
#include "ce/regfile.h"

namespace bench {

// A recorded log of a NiMH pack being discharged, one row every 5 s.
inline void WriteBatteryLog(const std::string& path, int rows) {
    std::ofstream out(path, std::ios::binary);
    out << "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
           "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,"
           "SPS BatteryFlag,SPS BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,"
           "SPS BatteryTemperature,SPS BatteryChemistry,Reboot,Suspend,PFI IRQ,"
           "PFI Critical Suspend,Low Batt,Very Low Batt\r\n";
    for (int i = 0; i < rows; ++i) {
        const int t = (5 * i) % 86400;
        char line[200];
        std::snprintf(line, sizeof line,
                      "%2d:%2d:%2d,1,3115,3115,1000,%d,50,0x107,581,0x20,0,1,50,3800,0,620,3,0,0,0,"
                      "0,0,0\r\n",
                      t / 3600, t / 60 % 60, t % 60, (100 + i / 3) % 65536);
        out << line;
    }
}

// The default device image in a memory hive with the battery log on, and `root` emptied as
// its device root.
inline void FreshReplayDevice(const std::string& root) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ce::registry::UseMemoryHive();
    std::string error;
    ce::registry::ImportRegFile(CELLWATCH_PLATFORM_REG, &error);
    ce::registry::ImportRegText("Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
                                "\"LogEnable\"=dword:00000001\n",
                                "bench.reg", &error);
    ce::files::SetDeviceRoot(root);
}

}  // namespace bench
