// The expansion relay: turns the expansion-slot interrupt into a pulse of a named event,
// so that software for expansion modules can wait for it without a driver of its own.
// Configured under "Tolvane\Expansion"; off unless "Enable" is set there.
#include "battery/board/board_threads.h"
#include "battery/frame/driver.h"
#include "ce/interrupts.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/strings.h"

namespace {

constexpr LPCWSTR kExpansionKey = u"Tolvane\\Expansion";
constexpr LPCWSTR kDefaultEventName = u"EXP_IRQ_EVENT";
constexpr DWORD kExpansionInterrupt = 46;
constexpr DWORD kDefaultPriority = 130;
constexpr DWORD kEventNameBytes = 512;  // 256 wide characters with the terminator

struct RelaySettings {
    WCHAR event_name[kEventNameBytes / sizeof(WCHAR)];
    DWORD enable;
    DWORD priority;
};

DWORD QueryDword(HKEY key, LPCWSTR name, DWORD fallback) {
    DWORD value = 0, size = sizeof value;
    return RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
                   ERROR_SUCCESS
               ? value
               : fallback;
}

RelaySettings ReadRelaySettings() {
    RelaySettings settings{};
    ce::WcsCopy(settings.event_name, kEventNameBytes / sizeof(WCHAR), kDefaultEventName);
    settings.priority = kDefaultPriority;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kExpansionKey, 0, 0, &key) != ERROR_SUCCESS)
        return settings;  // no key: the relay stays off
    constexpr DWORD kNameChars = kEventNameBytes / sizeof(WCHAR);
    DWORD size = kEventNameBytes;
    if (RegQueryValueExW(key, u"IntrEventName", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(settings.event_name), &size) == ERROR_SUCCESS) {
        // The value's type is not checked; whatever it holds is used as a name. A string
        // stored without its terminator ends where its data ends, not in the default name
        // that the buffer held before.
        const DWORD chars = size / sizeof(WCHAR);
        settings.event_name[chars < kNameChars ? chars : kNameChars - 1] = 0;
    } else {
        ce::WcsCopy(settings.event_name, kNameChars, kDefaultEventName);
    }
    settings.enable = QueryDword(key, u"Enable", 0);
    settings.priority = QueryDword(key, u"Priority256", kDefaultPriority);
    RegCloseKey(key);
    return settings;
}

}  // namespace

DWORD ExpansionRelayThread(LPVOID) {
    const RelaySettings settings = ReadRelaySettings();
    if (settings.enable == 0) return 0;

    HANDLE interrupt_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!interrupt_event) return 0;
    if (!InterruptInitialize(kExpansionInterrupt, interrupt_event, nullptr, 0)) {
        CloseHandle(interrupt_event);
        return 0;
    }
    HANDLE relay_event = CreateEventW(nullptr, FALSE, FALSE, settings.event_name);
    if (!relay_event) {
        InterruptDisable(kExpansionInterrupt);
        CloseHandle(interrupt_event);
        return 0;
    }
    CeSetThreadPriority(GetCurrentThread(), static_cast<int>(settings.priority));

    const HANDLE waits[] = {interrupt_event, ServicesStopEvent};
    for (;;) {
        const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) {
            EventModify(relay_event, EVENT_PULSE);
            InterruptDone(kExpansionInterrupt);
        } else if (wait == WAIT_OBJECT_0 + 1 || wait == WAIT_FAILED) {
            // Shut-down, or handles that can no longer be waited on: waiting again would
            // only spin.
            break;
        }
    }
    InterruptDisable(kExpansionInterrupt);
    CloseHandle(relay_event);
    CloseHandle(interrupt_event);
    return 0;
}
