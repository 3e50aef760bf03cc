// Opening a device root for a devsim command.
#include "session.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ce/files.h"
#include "ce/hive.h"
#include "ce/regfile.h"
#include "ce/registry.h"

namespace devsim {

extern const char kPlatformReg[];
extern const size_t kPlatformRegSize;

std::string_view PlatformRegText() {
    return std::string_view(kPlatformReg, kPlatformRegSize);
}

namespace {

// True when no predefined root holds a key or a value.
bool HiveIsEmpty() {
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_NO_MORE_ITEMS)
            return false;
        chars = 256;
        if (RegEnumValueW(root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_NO_MORE_ITEMS)
            return false;
    }
    return true;
}

}  // namespace

Session::~Session() {
    if (open_) ce::registry::CloseHive();
}

bool Session::Open(const Context& context) {
    root_ = context.root.empty() ? std::string(".") : context.root;
    std::error_code error;
    std::filesystem::create_directories(root_, error);
    if (error || !std::filesystem::is_directory(root_)) {
        std::fprintf(stderr, "devsim: cannot use \"%s\" as the device root: %s\n", root_.c_str(),
                     error ? error.message().c_str() : "not a folder");
        return false;
    }
    const std::string hive = HivePath();
    std::string message;
    if (!ce::registry::OpenHive(hive, &message)) {
        std::fprintf(stderr, "devsim: cannot open the registry hive \"%s\": %s\n", hive.c_str(),
                     message.c_str());
        return false;
    }
    open_ = true;
    if (!ce::files::SetDeviceRoot(root_)) {
        std::fprintf(stderr, "devsim: cannot open the device root \"%s\"\n", root_.c_str());
        return false;
    }
    // A new hive, or one that a start killed before its default registry was in, is empty.
    applied_defaults_ = HiveIsEmpty();
    if (applied_defaults_ &&
        !ce::registry::ImportRegText(PlatformRegText(), "platform.reg", &message)) {
        std::fprintf(stderr, "devsim: the default registry was refused: %s\n", message.c_str());
        // Leave no half-made hive behind: the next start tries the default again.
        ce::registry::CloseHive();
        open_ = false;
        std::filesystem::remove(hive, error);
        return false;
    }
    for (const std::string& file : context.reg_files) {
        if (!ce::registry::ImportRegFile(file, &message)) {
            std::fprintf(stderr, "devsim: %s (nothing from this file was applied)\n",
                         message.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace devsim
