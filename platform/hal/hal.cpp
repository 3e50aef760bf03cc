// The board's HAL requests and the system parameters. Board models register a handler
// for each KernelIoControl code they answer; SPI_GETOEMINFO reports the board's
// identification string, which a board model sets (or makes the query fail).
#include "ce/hal.h"

#include <map>
#include <mutex>

#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/kobject.h"

namespace ce::hal {
namespace {

constexpr const char16_t* kDefaultOemInfo = u"Pellora MX";

struct Hal {
    ce::kernel::HostMutex mutex;
    std::map<DWORD, Handler> handlers;
    std::u16string oem_info = kDefaultOemInfo;
    bool oem_info_fails = false;
};
Hal& TheHal() {
    static Hal hal;
    return hal;
}

}  // namespace

void RegisterHandler(DWORD code, Handler handler) {
    std::lock_guard<ce::kernel::HostMutex> lock(TheHal().mutex);
    TheHal().handlers[code] = std::move(handler);
}

void UnregisterHandler(DWORD code) {
    std::lock_guard<ce::kernel::HostMutex> lock(TheHal().mutex);
    TheHal().handlers.erase(code);
}

void ClearHandlers() {
    std::lock_guard<ce::kernel::HostMutex> lock(TheHal().mutex);
    TheHal().handlers.clear();
}

void SetOemInfo(const std::u16string& text) {
    std::lock_guard<ce::kernel::HostMutex> lock(TheHal().mutex);
    TheHal().oem_info = text;
}

void SetOemInfoFails(bool fails) {
    std::lock_guard<ce::kernel::HostMutex> lock(TheHal().mutex);
    TheHal().oem_info_fails = fails;
}

void ResetOemInfo() {
    std::lock_guard<ce::kernel::HostMutex> lock(TheHal().mutex);
    TheHal().oem_info = kDefaultOemInfo;
    TheHal().oem_info_fails = false;
}

}  // namespace ce::hal

BOOL KernelIoControl(DWORD code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer, DWORD out_size,
                     LPDWORD bytes_returned) {
    ce::hal::Handler handler;
    {
        ce::hal::Hal& hal = ce::hal::TheHal();
        std::lock_guard<ce::kernel::HostMutex> lock(hal.mutex);
        auto found = hal.handlers.find(code);
        if (found != hal.handlers.end()) handler = found->second;
    }
    if (!handler) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // The handler runs without the table's lock, so it may register or call others.
    return handler(in_buffer, in_size, out_buffer, out_size, bytes_returned);
}

BOOL SystemParametersInfoW(UINT action, UINT param, PVOID pv_param, UINT win_ini) {
    (void)win_ini;
    if (action != SPI_GETOEMINFO) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::u16string text;
    {
        ce::hal::Hal& hal = ce::hal::TheHal();
        std::lock_guard<ce::kernel::HostMutex> lock(hal.mutex);
        if (hal.oem_info_fails) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        text = hal.oem_info;
    }
    // `param` is the buffer's size in characters, the terminating zero included.
    if (pv_param == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (param < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!ce::CopyToCaller(pv_param, text.c_str(), (text.size() + 1) * sizeof(char16_t))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
