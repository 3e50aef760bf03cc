// The device manager: loads the stream drivers listed under "Drivers\BuiltIn", names
// their devices ("BAT1:") and routes CreateFileW, DeviceIoControl, ReadFile, WriteFile,
// SetFilePointer and CloseHandle on a device to the driver's entry points. The board's
// models add in-process stream devices ("PIC1:", "BKL1:", "PWB1:") the same way.
//
//   HANDLE bat = CreateFileW(u"BAT1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
//   DeviceIoControl(bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh, 4, &status,
//                   sizeof status, &returned, nullptr);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/types.h"

CE_EXPORT BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in_buffer, DWORD in_size,
                               LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                               LPOVERLAPPED overlapped);
// Opens the driver's own key (the value "Key" of its active key).
CE_EXPORT HKEY OpenDeviceKey(LPCWSTR active_key_path);

// Flag bit of "Drivers\BuiltIn\*\Flags": the entry points have plain names (Init, not
// BAT_Init).
constexpr DWORD DEVFLAGS_NAKEDENTRIES = 0x00000008;

// The entry points of a stream driver library, as the device manager calls them. Device
// and open contexts are pointer-sized (32 bits on the device), so that a driver may hand
// back the address of its own record. Init and Deinit are required; a missing Open fails
// every CreateFileW on the device, a missing Read, Write, Seek or IOControl fails that call.
using PFN_DEVICE_INIT = DWORD_PTR (*)(LPCWSTR active_key, LPCVOID bus_context);
using PFN_DEVICE_DEINIT = BOOL (*)(DWORD_PTR device_context);
using PFN_DEVICE_OPEN = DWORD_PTR (*)(DWORD_PTR device_context, DWORD access, DWORD share_mode);
using PFN_DEVICE_CLOSE = BOOL (*)(DWORD_PTR open_context);
using PFN_DEVICE_READ = DWORD (*)(DWORD_PTR open_context, LPVOID buffer, DWORD count);
using PFN_DEVICE_WRITE = DWORD (*)(DWORD_PTR open_context, LPCVOID buffer, DWORD count);
using PFN_DEVICE_SEEK = DWORD (*)(DWORD_PTR open_context, LONG distance, DWORD method);
using PFN_DEVICE_IOCONTROL = BOOL (*)(DWORD_PTR open_context, DWORD code, PBYTE in_buffer,
                                      DWORD in_size, PBYTE out_buffer, DWORD out_size,
                                      PDWORD bytes_returned);
using PFN_DEVICE_POWER = void (*)(DWORD_PTR device_context);
// The library entry the loader calls with DLL_PROCESS_ATTACH after loading and
// DLL_PROCESS_DETACH before unloading, when the library exports it.
using PFN_DLLMAIN = BOOL (*)(HANDLE module, DWORD reason, LPVOID reserved);

namespace ce::devices {

// An in-process stream device, as a board model provides one. Each call gets the open
// context that Open returned. Defaults answer like a driver that supports nothing.
class StreamDevice {
  public:
    virtual ~StreamDevice() = default;
    // Returns an open context (non-zero) or 0 with a last error.
    virtual DWORD_PTR Open(DWORD access, DWORD share_mode) {
        (void)access;
        (void)share_mode;
        return 1;
    }
    virtual BOOL Close(DWORD_PTR open_context) {
        (void)open_context;
        return TRUE;
    }
    virtual DWORD Read(DWORD_PTR open_context, void* buffer, DWORD count);
    virtual DWORD Write(DWORD_PTR open_context, const void* buffer, DWORD count);
    virtual DWORD Seek(DWORD_PTR open_context, LONG distance, DWORD method);
    virtual BOOL IOControl(DWORD_PTR open_context, DWORD code, BYTE* in, DWORD in_size, BYTE* out,
                           DWORD out_size, DWORD* returned);
    // Power transitions of a suspend: PowerDown before the system sleeps, PowerUp after.
    virtual void PowerDown() {}
    virtual void PowerUp() {}
};

// Registers `device` under `name` ("PWB1:"); false if the name is taken.
bool RegisterDevice(const std::u16string& name, std::shared_ptr<StreamDevice> device);
bool UnregisterDevice(const std::u16string& name);
bool DeviceExists(const std::u16string& name);

// The device and open context behind a handle that CreateFileW gave for a device, for
// services that add their own calls on device handles (serial line settings). False when
// the handle is not an open device.
struct OpenDeviceInfo {
    std::shared_ptr<StreamDevice> device;
    DWORD_PTR open_context = 0;
};
bool LookupOpenDevice(HANDLE handle, OpenDeviceInfo* info);

struct BootOptions {
    // Create the named events that drivers expect from the platform.
    bool create_battery_apis_ready = true;  // "SYSTEM/BatteryAPIsReady"
    bool create_user_activity = true;       // "PowerManager/ActivityTimer/UserActivity"
    // Folders searched for driver libraries ("CellWatch.dll" -> CellWatch.so); empty means
    // the CE_DRIVER_DIR environment variable, then the folder of the platform library.
    std::vector<std::string> driver_dirs;
};

struct LoadedDriver {
    std::u16string builtin_key;  // "Drivers\BuiltIn\Battery"
    std::u16string active_key;   // "Drivers\Active\01"
    std::u16string device_name;  // "BAT1:"
    DWORD_PTR device_context;
};

// Loads every subkey of "Drivers\BuiltIn" in Order. A driver whose Init fails is unloaded;
// the others still load. A key that names a missing library or lacks an entry point is
// reported on standard error with its key name and skipped. Returns the drivers that came
// up (all loaded drivers, when Boot runs again before Shutdown).
std::vector<LoadedDriver> Boot(const BootOptions& options = {});
// Calls every Deinit in reverse load order, unloads the libraries and closes the events
// that Boot created.
void Shutdown();
std::vector<LoadedDriver> LoadedDrivers();
// Maps a library name from the registry ("CellWatch.dll") to a host file, or empty.
std::string FindDriverLibrary(const std::u16string& dll_name,
                              const std::vector<std::string>& dirs = {});

// A block of local memory that a driver library asked for and had not given back when the
// device manager unloaded the library.
struct HeldBlock {
    std::string library;  // the library's file
    const void* address;
    size_t bytes;
};
// The blocks that driver libraries still held when they were unloaded, since the last call
// (each unload also reports them on standard error). A driver gives back what it took
// before it is unloaded; the drivers' tests fail on anything left here.
std::vector<HeldBlock> TakeBlocksHeldAtUnload();

// Power transitions of the loaded drivers (used by the power manager's suspend).
void PowerDownAll();  // PowerDown, reverse load order
void PowerUpAll();    // PowerUp, load order

}  // namespace ce::devices
