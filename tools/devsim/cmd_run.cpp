// devsim run: boots the simulated handheld from the device root. The device manager
// loads the drivers listed under "Drivers\BuiltIn"; while none of them names a library
// that exists, there is nothing to run and the command says so.
#include <cstdio>
#include <string>
#include <vector>

#include "ce/devices.h"
#include "ce/registry.h"
#include "ce/strings.h"
#include "command.h"
#include "session.h"

namespace devsim {
namespace {

// Whether some key under "Drivers\BuiltIn" names a driver library that exists.
bool AnyDriverInstalled() {
    HKEY builtin = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, KEY_READ, &builtin) !=
        ERROR_SUCCESS)
        return false;
    bool found = false;
    for (DWORD i = 0; !found; ++i) {
        WCHAR name[256];
        DWORD chars = 256;
        LONG result = RegEnumKeyExW(builtin, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) continue;
        HKEY key = nullptr;
        if (RegOpenKeyExW(builtin, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        WCHAR dll[MAX_PATH] = {};
        DWORD type = 0, size = sizeof dll - sizeof(WCHAR);
        if (RegQueryValueExW(key, u"Dll", nullptr, &type, reinterpret_cast<BYTE*>(dll), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ)
            found = !ce::devices::FindDriverLibrary(dll).empty();
        RegCloseKey(key);
    }
    RegCloseKey(builtin);
    return found;
}

int RunRun(Context& context) {
    if (!context.args.empty()) {
        std::fprintf(stderr, "usage: devsim run\n");
        return 2;
    }
    Session session;
    if (!session.Open(context)) return 1;
    if (!AnyDriverInstalled()) {
        std::printf(
            "devsim: no driver is installed yet: \"Drivers\\BuiltIn\" in %s lists no driver "
            "library that exists\n",
            session.HivePath().c_str());
        return 0;
    }
    const std::vector<ce::devices::LoadedDriver> drivers = ce::devices::Boot();
    for (const auto& driver : drivers)
        std::printf("%s  %s  (%s)\n", ce::ToUtf8(driver.device_name).c_str(),
                    ce::ToUtf8(driver.builtin_key).c_str(), ce::ToUtf8(driver.active_key).c_str());
    if (drivers.empty()) std::printf("devsim: no driver came up\n");
    ce::devices::Shutdown();
    return drivers.empty() ? 1 : 0;
}

const Command run{"run", "", "boots the simulated handheld from the device root", RunRun};

}  // namespace
}  // namespace devsim
