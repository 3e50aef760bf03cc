// PatchGate: the setup library of the battery-driver update package. The package
// installer calls it around installing and removing the package. It lets the package
// install only on a device whose identification string is exactly "Pellora MX", and only
// once: a finished installation leaves the marker "PelloraBatteryPatch" = 1 under
// HKEY_LOCAL_MACHINE\Tolvane\Patches, which nothing removes, so every later installation
// is cancelled. It never touches the battery driver itself.
#include "ce/hal.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/setup.h"
#include "ce/strings.h"

namespace {

constexpr const WCHAR* kPatchesKey = u"Tolvane\\Patches";
constexpr const WCHAR* kMarkerValue = u"PelloraBatteryPatch";
constexpr const WCHAR* kRequiredOemInfo = u"Pellora MX";
constexpr UINT kOemInfoChars = 256;
// The first placeholder of every debug line.
constexpr unsigned kTraceTag = 1;

// Opens the patches key, creating it when missing; null when that fails.
HKEY OpenPatchesKey() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPatchesKey, 0, nullptr, 0, 0, nullptr, &key,
                        &disposition) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

}  // namespace

CE_EXPORT BOOL DllMain(HANDLE module, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(static_cast<HMODULE>(module));
    return TRUE;
}

CE_EXPORT codeINSTALL_INIT Install_Init(HWND parent, BOOL first_call, BOOL previously_installed,
                                        LPCWSTR install_dir) {
    (void)parent;
    (void)install_dir;
    NKDbgPrintfW(u"Install_Init %u(), fFirstCall = %u, fPreviouslyInstalled = %u\r\n", kTraceTag,
                 first_call, previously_installed);
    if (!first_call) return codeINSTALL_INIT_CONTINUE;

    // A device that cannot say what it is passes the device test; the marker decides.
    WCHAR oem_info[kOemInfoChars] = {};
    if (SystemParametersInfoW(SPI_GETOEMINFO, kOemInfoChars, oem_info, 0)) {
        const int comparison = ce::WcsNCmp(oem_info, kRequiredOemInfo, kOemInfoChars);
        NKDbgPrintfW(u"OEMInfo: %s comp = %d\r\n", oem_info, comparison);
        if (comparison != 0) return codeINSTALL_INIT_CANCEL;
    }

    HKEY key = OpenPatchesKey();
    if (key == nullptr) return codeINSTALL_INIT_CONTINUE;
    DWORD marker = 0;
    DWORD size = sizeof marker;
    const LONG read = RegQueryValueExW(key, kMarkerValue, nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&marker), &size);
    RegCloseKey(key);
    if (read == ERROR_SUCCESS && marker != 0) return codeINSTALL_INIT_CANCEL;
    return codeINSTALL_INIT_CONTINUE;
}

CE_EXPORT codeINSTALL_EXIT Install_Exit(HWND parent, LPCWSTR install_dir, WORD failed_dirs,
                                        WORD failed_files, WORD failed_reg_keys,
                                        WORD failed_reg_values, WORD failed_shortcuts) {
    (void)parent;
    (void)install_dir;
    // The marker is written whatever failed: the installation counts as done.
    (void)failed_dirs;
    (void)failed_files;
    (void)failed_reg_keys;
    (void)failed_reg_values;
    (void)failed_shortcuts;
    NKDbgPrintfW(u"Install_Exit %u()\r\n", kTraceTag);
    if (HKEY key = OpenPatchesKey()) {
        const DWORD installed = 1;
        RegSetValueExW(key, kMarkerValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&installed),
                       sizeof installed);
        RegCloseKey(key);
    }
    return codeINSTALL_EXIT_DONE;
}

CE_EXPORT codeUNINSTALL_INIT Uninstall_Init(HWND parent, LPCWSTR install_dir) {
    (void)parent;
    (void)install_dir;
    NKDbgPrintfW(u"Uninstall_Init %u()\r\n", kTraceTag);
    return codeUNINSTALL_INIT_CONTINUE;
}

CE_EXPORT codeUNINSTALL_EXIT Uninstall_Exit(HWND parent) {
    (void)parent;
    NKDbgPrintfW(u"Uninstall_Exit %u()\r\n", kTraceTag);
    return codeUNINSTALL_EXIT_DONE;
}
