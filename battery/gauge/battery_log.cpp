// Appending a line to the daily battery log. A missing folder is created for the next
// cycle, and the events stay for the next line that is written. A line that cannot be
// written whole (a full disk) is taken back, so the file never ends in a cut line and a
// new day's file is not left empty without its header; the first such failure is told
// on the debug output, and again only after a line has been written in between.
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
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    const DWORD end = SetFilePointer(file, 0, nullptr, FILE_END);
    std::string text;
    if (end == 0) {
        text = kBatteryLogHeader;
    } else if (end != INVALID_SET_FILE_POINTER) {
        // A line cut short (the device lost power while it was written) is ended first, so
        // that this line starts a line of its own instead of running on from the broken one.
        char last = '\n';
        DWORD got = 0;
        SetFilePointer(file, -1, nullptr, FILE_END);
        if (ReadFile(file, &last, 1, &got, nullptr) && got == 1 && last != '\n') text = "\r\n";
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
    text += FormatLogLine(now, have_packet, packet, PowerStatus, events);
    DWORD written = 0;
    const bool whole = end != INVALID_SET_FILE_POINTER &&
                       WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                                 nullptr) &&
                       written == text.size();
    const DWORD error = whole ? ERROR_SUCCESS : GetLastError();
    if (!whole && end != INVALID_SET_FILE_POINTER) {
        // What part of the line reached the file goes again.
        SetFilePointer(file, static_cast<LONG>(end), nullptr, FILE_BEGIN);
        SetEndOfFile(file);
    }
    CloseHandle(file);
    if (whole) {
        Gauge.LogWriteFailing = false;
        return;
    }
    if (end == 0 && created) DeleteFileW(name.c_str());
    if (!Gauge.LogWriteFailing)
        NKDbgPrintfW(u"CellWatch: battery log line lost: %s not written (error %u)\r\n",
                     name.c_str(), error);
    Gauge.LogWriteFailing = true;
}
