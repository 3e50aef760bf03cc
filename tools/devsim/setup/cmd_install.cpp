// devsim install and devsim uninstall: run the battery patch's setup library PatchGate
// against the device root, the way the package installer does. The library is loaded,
// its DllMain gets the process attach, and its four calls are resolved; install calls
// Install_Init (first call, not installed before) and, when that continued, Install_Exit
// with no failures; uninstall calls Uninstall_Init and, when that continued,
// Uninstall_Exit. The library's debug lines and each result code, by name, go to standard
// output in the order they happen.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ce/debug.h"
#include "ce/devices.h"
#include "ce/hal.h"
#include "ce/registry.h"
#include "ce/setup.h"
#include "ce/strings.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "device/session.h"

namespace devsim {
namespace {

constexpr const char16_t* kSetupLibrary = u"PatchGate.dll";
// Handed to Install_Init, Install_Exit and Uninstall_Init alike, so the library is told the same
// folder in each of them.
constexpr const char16_t* kInstallDir = u"\\Program Files\\BatteryPatch";
// What the installer gate checks: the device model and its installation marker.
constexpr const char16_t* kPatchModel = u"Pellora MX";
// A subkey of HKEY_LOCAL_MACHINE. RefusalReason only reads it, and nothing in this file writes the
// marker.
constexpr const char16_t* kPatchesKey = u"Tolvane\\Patches";
constexpr const char16_t* kMarkerValue = u"PelloraBatteryPatch";
// Counted in WCHARs, not bytes; it sizes the buffer in RefusalReason and is also the length passed
// with it, so the two stay equal.
constexpr UINT kOemInfoChars = 256;

// The setup library, loaded for one command and unloaded with it.
class SetupLibrary {
  public:
    // A null handle means that Load found nothing, could not open it or was refused the attach, so
    // no detach is due. Otherwise the detach comes before dlclose, because DllMain is code inside
    // the library being unmapped.
    ~SetupLibrary() {
        if (!handle_) return;
        if (auto main = reinterpret_cast<PFN_DLLMAIN>(dlsym(handle_, "DllMain")))
            main(handle_, DLL_PROCESS_DETACH, nullptr);
        dlclose(handle_);
    }

    bool Load() {
        const std::string path = ce::devices::FindDriverLibrary(kSetupLibrary);
        if (path.empty()) {
            std::fprintf(stderr, "devsim: %s not found (build the patchgate target)\n",
                         ce::ToUtf8(kSetupLibrary).c_str());
            return false;
        }
        // RTLD_NOW makes an unresolved function fail here, with a reason from dlerror, instead of
        // in the middle of a setup call. RTLD_LOCAL keeps the library's symbols out of later
        // lookups by other libraries.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            std::fprintf(stderr, "devsim: cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        // DllMain is optional: a library without one goes straight on to its exports.
        if (auto main = reinterpret_cast<PFN_DLLMAIN>(dlsym(handle_, "DllMain"))) {
            if (!main(handle_, DLL_PROCESS_ATTACH, nullptr)) {
                std::fprintf(stderr, "devsim: %s refused the process attach\n", path.c_str());
                dlclose(handle_);
                // Cleared so that the destructor neither sends a detach to a library that refused
                // the attach nor closes the handle twice.
                handle_ = nullptr;
                return false;
            }
        }
        // All four are looked up before the result is judged, so one run names each missing
        // export. After such a failure the handle stays set, and the destructor still detaches and
        // unloads.
        install_init = Resolve<pfnINSTALL_INIT>(path, kInstallInitName);
        install_exit = Resolve<pfnINSTALL_EXIT>(path, kInstallExitName);
        uninstall_init = Resolve<pfnUNINSTALL_INIT>(path, kUninstallInitName);
        uninstall_exit = Resolve<pfnUNINSTALL_EXIT>(path, kUninstallExitName);
        return install_init && install_exit && uninstall_init && uninstall_exit;
    }

    // Null until Load succeeds in finding them, and valid only while this object lives, since they
    // point into the loaded library.
    pfnINSTALL_INIT install_init = nullptr;
    pfnINSTALL_EXIT install_exit = nullptr;
    pfnUNINSTALL_INIT uninstall_init = nullptr;
    pfnUNINSTALL_EXIT uninstall_exit = nullptr;

  private:
    template <class Fn>
    Fn Resolve(const std::string& path, const char* name) {
        auto fn = reinterpret_cast<Fn>(dlsym(handle_, name));
        if (!fn) std::fprintf(stderr, "devsim: %s does not export %s\n", path.c_str(), name);
        return fn;
    }

    void* handle_ = nullptr;
};

// Sends the library's debug output to standard output, exactly as written, while it lives.
class DebugToStdout {
  public:
    // Written by length because a string_view need not end in a null character; no newline is
    // added.
    DebugToStdout()
        : previous_(ce::debug::SetSink(
              [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); })) {}
    ~DebugToStdout() {
        std::fflush(stdout);
        ce::debug::SetSink(previous_);
    }

  private:
    ce::debug::Sink previous_;
};

// The Name overloads return null for a value outside the enumeration, which a library can still
// return; PrintResult then falls back to the number.
const char* Name(codeINSTALL_INIT code) {
    switch (code) {
        case codeINSTALL_INIT_CONTINUE:
            return "codeINSTALL_INIT_CONTINUE";
        case codeINSTALL_INIT_CANCEL:
            return "codeINSTALL_INIT_CANCEL";
    }
    return nullptr;
}
const char* Name(codeINSTALL_EXIT code) {
    switch (code) {
        case codeINSTALL_EXIT_DONE:
            return "codeINSTALL_EXIT_DONE";
        case codeINSTALL_EXIT_UNINSTALL:
            return "codeINSTALL_EXIT_UNINSTALL";
    }
    return nullptr;
}
const char* Name(codeUNINSTALL_INIT code) {
    switch (code) {
        case codeUNINSTALL_INIT_CONTINUE:
            return "codeUNINSTALL_INIT_CONTINUE";
        case codeUNINSTALL_INIT_CANCEL:
            return "codeUNINSTALL_INIT_CANCEL";
    }
    return nullptr;
}
const char* Name(codeUNINSTALL_EXIT code) {
    switch (code) {
        case codeUNINSTALL_EXIT_DONE:
            return "codeUNINSTALL_EXIT_DONE";
    }
    return nullptr;
}

// Why the gate cancelled the installation, in the words of a person: the device is another
// model, or the patch is installed already.
std::string RefusalReason() {
    WCHAR oem_info[kOemInfoChars] = {};
    // The model is checked first, so a wrong model is reported even when the marker is set too.
    // For example, "PMX01234" differs from kPatchModel and is quoted in the answer. When the query
    // fails, the marker decides.
    if (SystemParametersInfoW(SPI_GETOEMINFO, kOemInfoChars, oem_info, 0) &&
        std::u16string(oem_info) != kPatchModel)
        return "this device identifies itself as \"" + ce::ToUtf8(oem_info) +
               "\", and the battery patch is for the " + ce::ToUtf8(kPatchModel) + " only";
    HKEY key = nullptr;
    DWORD marker = 0, size = sizeof marker;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPatchesKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        const LONG read = RegQueryValueExW(key, kMarkerValue, nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(&marker), &size);
        RegCloseKey(key);
        // A marker that is absent, zero or larger than the four bytes offered does not count as
        // installed.
        if (read == ERROR_SUCCESS && marker != 0)
            return "the battery patch is already installed on this device (HKEY_LOCAL_MACHINE\\" +
                   ce::ToUtf8(kPatchesKey) + " \"" + ce::ToUtf8(kMarkerValue) +
                   "\" is set); it installs only once";
    }
    return "the setup library cancelled the installation";
}

// The type of the code picks the Name overload. A value of 7 from Install_Init, for instance,
// prints "Install_Init returned 7 (not a known result code)".
template <class Code>
void PrintResult(const char* call, Code code) {
    std::fflush(stdout);
    if (const char* name = Name(code))
        std::printf("%s returned %s\n", call, name);
    else
        std::printf("%s returned %d (not a known result code)\n", call, static_cast<int>(code));
    // RunInstall may write its refusal to standard error next; without this flush a buffered
    // standard output could show the result after it.
    std::fflush(stdout);
}

struct InstallOptions {
    // Empty when --oem was not given, which leaves the identification string alone; an empty text
    // that was given is still set.
    std::optional<std::string> oem_text;
    bool oem_fails = false;
};

int RunInstall(Context& context, const InstallOptions& options) {
    Session session;
    if (!session.Open(context)) return 1;
    // Both settings are made before the library loads, so that its DllMain already runs under
    // them.
    if (options.oem_text) ce::hal::SetOemInfo(ce::FromUtf8(*options.oem_text));
    ce::hal::SetOemInfoFails(options.oem_fails);

    // Locals end in reverse order: the debug sink is put back, then the library is detached and
    // unloaded, and the session closes last.
    SetupLibrary library;
    if (!library.Load()) return 1;
    DebugToStdout debug;
    // The FALSE is fixed, even when the marker is set, so the library has to recognise a repeated
    // installation by itself.
    const codeINSTALL_INIT init = library.install_init(nullptr, TRUE, FALSE, kInstallDir);
    PrintResult("Install_Init", init);
    if (init != codeINSTALL_INIT_CONTINUE) {
        std::fprintf(stderr, "devsim install: not installed: %s\n", RefusalReason().c_str());
        return 1;
    }
    // The five zeros are the counts of failed items. The result is printed but does not alter the
    // exit code.
    PrintResult("Install_Exit", library.install_exit(nullptr, kInstallDir, 0, 0, 0, 0, 0));
    return 0;
}

int RunUninstall(Context& context) {
    Session session;
    if (!session.Open(context)) return 1;
    SetupLibrary library;
    if (!library.Load()) return 1;
    DebugToStdout debug;
    const codeUNINSTALL_INIT init = library.uninstall_init(nullptr, kInstallDir);
    PrintResult("Uninstall_Init", init);
    // A cancelled uninstall skips Uninstall_Exit and still exits 0, whereas a cancelled install
    // exits 1.
    if (init != codeUNINSTALL_INIT_CONTINUE) return 0;
    PrintResult("Uninstall_Exit", library.uninstall_exit(nullptr));
    return 0;
}

Runner DeclareInstall(CLI::App& app) {
    // Shared because parsing fills the options after this function has returned; the runner's copy
    // of the pointer keeps them alive until the command runs.
    auto options = std::make_shared<InstallOptions>();
    CLI::Option* oem = app.add_option("--oem", options->oem_text,
                                      "the device identification string the setup library "
                                      "reads, e.g. --oem \"PMX01234\"")
                           ->type_name("TEXT");
    app.add_flag("--oem-fails", options->oem_fails,
                 "the setup library's query for the identification string fails")
        ->excludes(oem);
    return [options](Context& context) { return RunInstall(context, *options); };
}

Runner DeclareUninstall(CLI::App&) {
    return RunUninstall;
}

const Command install{"install",
                      "runs the battery patch's setup library (PatchGate) as the package "
                      "installer does",
                      DeclareInstall};
const Command uninstall{"uninstall",
                        "removes the battery patch: PatchGate's Uninstall_Init and Uninstall_Exit",
                        DeclareUninstall};

}  // namespace
}  // namespace devsim
