// Appending a line to the daily battery log. Failures are silent: a missing folder is
// created for the next cycle, and the events stay for the next line that is written.
#include <cstring>

#include "battery/gauge/battery_log.h"
#include "ce/files.h"
#include "ce/hal.h"

namespace {

constexpr DWORD IOCTL_HAL_GET_DEVICEID = 0x01010054;
constexpr LPCWSTR kLogFolder = u"Battery Logs";
// The device id answer: the text is in bytes 8 to 15.
constexpr DWORD kDeviceIdBytes = 16;
constexpr DWORD kDeviceIdTextOffset = 8;

std::u16string DeviceIdText() {
    BYTE answer[kDeviceIdBytes] = {};
    DWORD returned = 0;
    if (!KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, answer, sizeof answer, &returned))
        return {};
    std::u16string text;
    for (DWORD i = kDeviceIdTextOffset; i < kDeviceIdBytes && answer[i] != 0; ++i)
        text.push_back(static_cast<char16_t>(answer[i]));
    return text;
}

}  // namespace

void WriteLogLine(bool have_packet, const PicPacket& packet) {
    if (Gauge.LogEnable == 0) return;
    NoteLowBatteryEvents(Gauge, PowerStatus.BatteryFlag);

    const std::u16string device_id = FileNameSafeDeviceId(DeviceIdText());
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const std::u16string name = LogFileName(device_id, now);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        CreateDirectoryW(kLogFolder, nullptr);
        return;
    }
    DWORD written = 0;
    const DWORD end = SetFilePointer(file, 0, nullptr, FILE_END);
    if (end == 0) {
        WriteFile(file, kBatteryLogHeader, static_cast<DWORD>(std::strlen(kBatteryLogHeader)),
                  &written, nullptr);
    } else if (end != INVALID_SET_FILE_POINTER) {
        // A line cut short (the device lost power while it was written) is ended first, so
        // that this line starts a line of its own instead of running on from the broken one.
        char last = '\n';
        DWORD got = 0;
        SetFilePointer(file, -1, nullptr, FILE_END);
        if (ReadFile(file, &last, 1, &got, nullptr) && got == 1 && last != '\n')
            WriteFile(file, "\r\n", 2, &written, nullptr);
        SetFilePointer(file, 0, nullptr, FILE_END);
    }

    GetLocalTime(&now);
    // Taken and cleared in one step each, so an event raised by another thread while this
    // line is written shows in the next one.
    const LogEvents events{
        Gauge.Reboot.exchange(0),  Gauge.Suspend.exchange(0),
        Gauge.PfiIrq.exchange(0),  Gauge.PfiCriticalSuspend.exchange(0),
        Gauge.LowBatt.exchange(0), Gauge.VeryLowBatt.exchange(0),
    };
    const std::string line = FormatLogLine(now, have_packet, packet, PowerStatus, events);
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}
