// The device manager: boots the stream drivers listed under "Drivers\BuiltIn", and shuts
// them down again.
//
// For each builtin key, in the order of its "Order" value, it loads the library named by
// "Dll" (a name such as "CellWatch.dll" maps to CellWatch.so in the driver folders),
// calls the library's DllMain for process attach, resolves the entry points ("TST_Init",
// or "Init" when "Flags" has DEVFLAGS_NAKEDENTRIES), creates the active key
// "Drivers\Active\NN" with "Key" and "Name", calls Init with that key's path and registers
// the device as Prefix + Index + ":". A problem with one key is reported on standard error
// with the key's name and the key is skipped; the others still load.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "ce/devices.h"
#include "ce/kobject.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/strings.h"
#include "devices/device_table.h"
#include "kernel/kernel_internal_util.h"

namespace ce::devices {
namespace {

constexpr const char16_t* kBuiltInKey = u"Drivers\\BuiltIn";
constexpr const char16_t* kActiveKey = u"Drivers\\Active";
constexpr DWORD kMaxActiveKeys = 99;          // "Drivers\Active\01" to "\99"
constexpr DWORD kOrderMissing = 0xFFFFFFFFu;  // keys without "Order" load last

void Report(const std::u16string& key, const std::string& message) {
    std::fprintf(stderr, "device manager: %s: %s\n", ce::ToUtf8(key).c_str(), message.c_str());
}

// ---- Driver libraries, counted so that a library listed twice loads once ---------------

struct Library {
    void* handle = nullptr;
    int references = 0;
};
ce::kernel::HostMutex& LibraryMutex() {
    static ce::kernel::HostMutex mutex;
    return mutex;
}
std::map<std::string, Library>& Libraries() {
    static std::map<std::string, Library> libraries;
    return libraries;
}

void* LoadLibrary(const std::string& path, std::string* error) {
    std::lock_guard<ce::kernel::HostMutex> lock(LibraryMutex());
    Library& library = Libraries()[path];
    if (library.references > 0) {
        ++library.references;
        return library.handle;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = why ? why : "cannot load " + path;
        Libraries().erase(path);
        return nullptr;
    }
    if (auto main = reinterpret_cast<PFN_DLLMAIN>(dlsym(handle, "DllMain"))) {
        if (!main(handle, DLL_PROCESS_ATTACH, nullptr)) {
            *error = "DllMain refused the process attach";
            dlclose(handle);
            Libraries().erase(path);
            return nullptr;
        }
    }
    library.handle = handle;
    library.references = 1;
    return handle;
}

// ---- Blocks a library still holds when it unloads --------------------------------------

constexpr size_t kHeldBlocksNamed = 8;  // the report names this many and counts the rest

ce::kernel::HostMutex& HeldMutex() {
    static ce::kernel::HostMutex mutex;
    return mutex;
}
std::vector<HeldBlock>& HeldAtUnload() {
    static std::vector<HeldBlock> held;
    return held;
}

// An address inside a loaded library: its dynamic section.
const void* AddressInside(void* handle) {
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
    return map->l_ld;
}

// Called after the library's process detach, while it is still mapped (the blocks are
// told by the code addresses that asked for them).
void ReportHeldBlocks(const std::string& path, void* handle) {
    const std::vector<ce::kernel::HeldLocalBlock> blocks =
        ce::kernel::LocalBlocksAllocatedIn(AddressInside(handle));
    if (blocks.empty()) return;
    size_t bytes = 0;
    std::string named;
    for (size_t i = 0; i < blocks.size(); ++i) {
        bytes += blocks[i].bytes;
        if (i >= kHeldBlocksNamed) continue;
        char text[64];
        std::snprintf(text, sizeof text, "%s%zu bytes at %p", i ? ", " : "", blocks[i].bytes,
                      blocks[i].address);
        named += text;
    }
    if (blocks.size() > kHeldBlocksNamed)
        named += " and " + std::to_string(blocks.size() - kHeldBlocksNamed) + " more";
    std::fprintf(stderr,
                 "device manager: %s: unloaded holding %zu block%s of local memory (%zu bytes): "
                 "%s\n",
                 path.c_str(), blocks.size(), blocks.size() == 1 ? "" : "s", bytes, named.c_str());
    std::lock_guard<ce::kernel::HostMutex> lock(HeldMutex());
    for (const ce::kernel::HeldLocalBlock& block : blocks)
        HeldAtUnload().push_back({path, block.address, block.bytes});
}

void UnloadLibrary(void* handle) {
    std::lock_guard<ce::kernel::HostMutex> lock(LibraryMutex());
    for (auto it = Libraries().begin(); it != Libraries().end(); ++it) {
        if (it->second.handle != handle) continue;
        if (--it->second.references > 0) return;
        if (auto main = reinterpret_cast<PFN_DLLMAIN>(dlsym(handle, "DllMain")))
            main(handle, DLL_PROCESS_DETACH, nullptr);
        ReportHeldBlocks(it->first, handle);
        dlclose(handle);
        Libraries().erase(it);
        return;
    }
}

// ---- A loaded driver as a stream device -----------------------------------------------

struct EntryPoints {
    PFN_DEVICE_INIT init = nullptr;
    PFN_DEVICE_DEINIT deinit = nullptr;
    PFN_DEVICE_OPEN open = nullptr;
    PFN_DEVICE_CLOSE close = nullptr;
    PFN_DEVICE_READ read = nullptr;
    PFN_DEVICE_WRITE write = nullptr;
    PFN_DEVICE_SEEK seek = nullptr;
    PFN_DEVICE_IOCONTROL io_control = nullptr;
    PFN_DEVICE_POWER power_up = nullptr;
    PFN_DEVICE_POWER power_down = nullptr;
};

// Keeps a driver library loaded from load to Deinit.
class LibraryHold {
  public:
    explicit LibraryHold(void* handle) : handle_(handle) {}
    ~LibraryHold() { UnloadLibrary(handle_); }
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;

  private:
    void* handle_;
};

// Routes the stream calls to a driver library's entry points. Deinit refuses new calls,
// waits for the calls still inside the driver to return and only then calls the driver's
// Deinit, so that no call runs in a driver that is releasing what the call uses. After
// Deinit the device answers nothing, so a handle still open then cannot reach an unloaded
// library.
class DriverDevice : public StreamDevice {
  public:
    DriverDevice(EntryPoints entries, DWORD_PTR device_context, std::shared_ptr<LibraryHold> library)
        : entries_(entries), device_context_(device_context), library_(std::move(library)) {}

    DWORD_PTR Open(DWORD access, DWORD share_mode) override {
        const Call call(*this);
        if (!call || !entries_.open) return Fail<DWORD_PTR>(ERROR_NOT_SUPPORTED, 0);
        return entries_.open(device_context_, access, share_mode);
    }
    BOOL Close(DWORD_PTR open_context) override {
        const Call call(*this);
        if (!call) return Fail<BOOL>(ERROR_DEV_NOT_EXIST, FALSE);
        return entries_.close ? entries_.close(open_context) : TRUE;
    }
    DWORD Read(DWORD_PTR open_context, void* buffer, DWORD count) override {
        const Call call(*this);
        if (!call || !entries_.read) return StreamDevice::Read(open_context, buffer, count);
        return entries_.read(open_context, buffer, count);
    }
    DWORD Write(DWORD_PTR open_context, const void* buffer, DWORD count) override {
        const Call call(*this);
        if (!call || !entries_.write) return StreamDevice::Write(open_context, buffer, count);
        return entries_.write(open_context, buffer, count);
    }
    DWORD Seek(DWORD_PTR open_context, LONG distance, DWORD method) override {
        const Call call(*this);
        if (!call || !entries_.seek) return StreamDevice::Seek(open_context, distance, method);
        return entries_.seek(open_context, distance, method);
    }
    BOOL IOControl(DWORD_PTR open_context, DWORD code, BYTE* in, DWORD in_size, BYTE* out,
                   DWORD out_size, DWORD* returned) override {
        const Call call(*this);
        if (!call || !entries_.io_control)
            return StreamDevice::IOControl(open_context, code, in, in_size, out, out_size,
                                           returned);
        return entries_.io_control(open_context, code, in, in_size, out, out_size, returned);
    }
    void PowerDown() override {
        const Call call(*this);
        if (call && entries_.power_down) entries_.power_down(device_context_);
    }
    void PowerUp() override {
        const Call call(*this);
        if (call && entries_.power_up) entries_.power_up(device_context_);
    }

    // Calls Deinit once, after every call in progress has returned; calls that come
    // meanwhile are refused. The library unloads when Deinit has returned.
    void Deinit() {
        std::shared_ptr<LibraryHold> library;
        {
            std::lock_guard<ce::kernel::HostMutex> lock(mutex_);
            library.swap(library_);
            draining_.store(true);
        }
        if (!library) return;
        {
            // A platform wait, so that under virtual time the calls can run on.
            auto lock = ce::kernel::LockKernel();
            while (calls_.load() != 0)
                ce::kernel::BlockOn(lock, drained_, ce::kernel::kNever,
                                    "driver calls to return before Deinit");
        }
        entries_.deinit(device_context_);
    }

  private:
    // One call into the driver, counted from before it enters the library until it has
    // returned; false when the driver is deinitialised (or being deinitialised).
    class Call {
      public:
        explicit Call(DriverDevice& device) : device_(device) {
            ce::kernel::SchedulingPoint();  // another thread may call in first
            std::lock_guard<ce::kernel::HostMutex> lock(device.mutex_);
            entered_ = device.library_ != nullptr;
            if (entered_) device.calls_.fetch_add(1);
        }
        ~Call() {
            if (entered_ && device_.calls_.fetch_sub(1) == 1 && device_.draining_.load()) {
                auto lock = ce::kernel::LockKernel();
                ce::kernel::NotifyAll(device_.drained_);
            }
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        explicit operator bool() const { return entered_; }

      private:
        DriverDevice& device_;
        bool entered_ = false;
    };

    template <class T>
    static T Fail(DWORD error, T result) {
        SetLastError(error);
        return result;
    }

    EntryPoints entries_;
    DWORD_PTR device_context_;
    ce::kernel::HostMutex mutex_;
    std::shared_ptr<LibraryHold> library_;  // null once Deinit has begun
    std::atomic<int> calls_{0};             // calls inside the driver
    std::atomic<bool> draining_{false};     // Deinit waits for calls_ to reach 0
    ce::kernel::WaitQueue drained_;         // guarded by the kernel lock
};

struct Driver {
    LoadedDriver info;
    std::shared_ptr<DriverDevice> device;
};

struct Manager {
    ce::kernel::HostMutex mutex;
    std::vector<Driver> drivers;  // load order
    HANDLE battery_apis_ready = nullptr;
    HANDLE user_activity = nullptr;
};
Manager& TheManager() {
    static Manager manager;
    return manager;
}

// ---- Registry helpers -----------------------------------------------------------------

std::optional<std::u16string> ReadString(HKEY key, const char16_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::u16string text(size / sizeof(char16_t) + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    text.resize(ce::WcsLen(text.c_str()));
    return text;
}

std::optional<DWORD> ReadDword(HKEY key, const char16_t* name) {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

LONG WriteString(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// What a builtin key asks for.
struct BuiltIn {
    std::u16string key;  // "Drivers\BuiltIn\Battery"
    std::optional<std::u16string> dll;
    std::optional<std::u16string> prefix;
    std::optional<DWORD> index;
    DWORD order = kOrderMissing;
    DWORD flags = 0;
};

std::vector<BuiltIn> ReadBuiltIns() {
    std::vector<BuiltIn> list;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBuiltInKey, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return list;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD chars = 256;
        LONG result = RegEnumKeyExW(root, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) continue;
        BuiltIn entry;
        entry.key = std::u16string(kBuiltInKey) + u"\\" + std::u16string(name, ce::WcsLen(name));
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            entry.dll = ReadString(key, u"Dll");
            entry.prefix = ReadString(key, u"Prefix");
            entry.index = ReadDword(key, u"Index");
            entry.order = ReadDword(key, u"Order").value_or(kOrderMissing);
            entry.flags = ReadDword(key, u"Flags").value_or(0);
            RegCloseKey(key);
        }
        list.push_back(std::move(entry));
    }
    RegCloseKey(root);
    std::stable_sort(list.begin(), list.end(),
                     [](const BuiltIn& a, const BuiltIn& b) { return a.order < b.order; });
    return list;
}

bool IsPrefix(const std::u16string& prefix) {
    if (prefix.size() != 3) return false;
    for (char16_t c : prefix)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
    return true;
}

// Creates the next free "Drivers\Active\NN"; empty when all are taken.
std::u16string CreateActiveKey(const BuiltIn& entry, const std::u16string& device_name) {
    for (DWORD n = 1; n <= kMaxActiveKeys; ++n) {
        char16_t digits[3] = {static_cast<char16_t>(u'0' + n / 10),
                              static_cast<char16_t>(u'0' + n % 10), 0};
        std::u16string path = std::u16string(kActiveKey) + u"\\" + digits;
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key,
                            &disposition) != ERROR_SUCCESS)
            return {};
        if (disposition != REG_CREATED_NEW_KEY) {
            RegCloseKey(key);
            continue;
        }
        LONG result = WriteString(key, u"Key", entry.key);
        if (result == ERROR_SUCCESS) result = WriteString(key, u"Name", device_name);
        RegCloseKey(key);
        if (result != ERROR_SUCCESS) {
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
            return {};
        }
        return path;
    }
    return {};
}

std::string EntryName(const BuiltIn& entry, const char* name) {
    if (entry.flags & DEVFLAGS_NAKEDENTRIES) return name;
    return ce::ToUtf8(*entry.prefix) + "_" + name;
}

std::optional<Driver> LoadDriver(const BuiltIn& entry, const std::vector<std::string>& dirs) {
    if (!entry.dll || entry.dll->empty()) {
        Report(entry.key, "no \"Dll\" value");
        return std::nullopt;
    }
    if (!entry.prefix || !IsPrefix(*entry.prefix)) {
        Report(entry.key, "\"Prefix\" must be three letters");
        return std::nullopt;
    }
    std::u16string device_name;
    if (entry.index) {
        if (*entry.index > 9) {
            Report(entry.key, "\"Index\" must be 0 to 9");
            return std::nullopt;
        }
        device_name = *entry.prefix + static_cast<char16_t>(u'0' + *entry.index) + u":";
    } else {
        // Without an index the device takes the first free one, counting from 1.
        for (char16_t digit : std::u16string_view(u"1234567890")) {
            device_name = *entry.prefix + digit + u":";
            if (!DeviceExists(device_name)) break;
        }
    }
    if (DeviceExists(device_name)) {
        Report(entry.key, "the device name " + ce::ToUtf8(device_name) + " is taken");
        return std::nullopt;
    }
    const std::string path = FindDriverLibrary(*entry.dll, dirs);
    if (path.empty()) {
        Report(entry.key, "library " + ce::ToUtf8(*entry.dll) + " not found");
        return std::nullopt;
    }
    std::string error;
    void* library = LoadLibrary(path, &error);
    if (!library) {
        Report(entry.key, error);
        return std::nullopt;
    }
    // Unloads the library on every way out below unless the device takes it over.
    auto hold = std::make_shared<LibraryHold>(library);

    EntryPoints entries;
    auto resolve = [&](const char* name) { return dlsym(library, EntryName(entry, name).c_str()); };
    entries.init = reinterpret_cast<PFN_DEVICE_INIT>(resolve("Init"));
    entries.deinit = reinterpret_cast<PFN_DEVICE_DEINIT>(resolve("Deinit"));
    entries.open = reinterpret_cast<PFN_DEVICE_OPEN>(resolve("Open"));
    entries.close = reinterpret_cast<PFN_DEVICE_CLOSE>(resolve("Close"));
    entries.read = reinterpret_cast<PFN_DEVICE_READ>(resolve("Read"));
    entries.write = reinterpret_cast<PFN_DEVICE_WRITE>(resolve("Write"));
    entries.seek = reinterpret_cast<PFN_DEVICE_SEEK>(resolve("Seek"));
    entries.io_control = reinterpret_cast<PFN_DEVICE_IOCONTROL>(resolve("IOControl"));
    entries.power_up = reinterpret_cast<PFN_DEVICE_POWER>(resolve("PowerUp"));
    entries.power_down = reinterpret_cast<PFN_DEVICE_POWER>(resolve("PowerDown"));
    for (const char* required : {"Init", "Deinit"}) {
        if (!resolve(required)) {
            Report(entry.key, path + " has no entry point " + EntryName(entry, required));
            return std::nullopt;
        }
    }

    const std::u16string active = CreateActiveKey(entry, device_name);
    if (active.empty()) {
        Report(entry.key, "cannot create its key under Drivers\\Active");
        return std::nullopt;
    }
    SetLastError(ERROR_SUCCESS);
    const DWORD_PTR context = entries.init(active.c_str(), nullptr);
    if (context == 0) {
        Report(entry.key, EntryName(entry, "Init") + " failed (last error " +
                              std::to_string(GetLastError()) + ")");
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, active.c_str());
        return std::nullopt;
    }
    auto device = std::make_shared<DriverDevice>(entries, context, std::move(hold));
    if (!RegisterDevice(device_name, device)) {
        Report(entry.key, "the device name " + ce::ToUtf8(device_name) + " is taken");
        device->Deinit();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, active.c_str());
        return std::nullopt;
    }
    Driver driver;
    driver.info = {entry.key, active, device_name, context};
    driver.device = device;
    return driver;
}

std::vector<std::string> DefaultDriverDirs() {
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("CE_DRIVER_DIR")) {
        std::string list = env;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) dirs.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DefaultDriverDirs), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        size_t slash = self.rfind('/');
        dirs.push_back(slash == std::string::npos ? "." : self.substr(0, slash));
    }
    return dirs;
}

}  // namespace

std::string FindDriverLibrary(const std::u16string& dll_name,
                              const std::vector<std::string>& dirs) {
    std::string name = ce::ToUtf8(dll_name);
    // Only the file name counts; a folder ("\Windows\") names the device's own, which is
    // the driver folder here. Nothing in the name may climb out of it.
    size_t last = name.find_last_of('\\');
    if (last != std::string::npos) name = name.substr(last + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return {};
    if (name.size() > 4) {
        std::string suffix = name.substr(name.size() - 4);
        std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (suffix == ".dll") name.resize(name.size() - 4);
    }
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) name += ".so";
    for (const std::string& dir : dirs.empty() ? DefaultDriverDirs() : dirs) {
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return {};
}

std::vector<LoadedDriver> Boot(const BootOptions& options) {
    Manager& manager = TheManager();
    {
        std::lock_guard<ce::kernel::HostMutex> lock(manager.mutex);
        if (options.create_battery_apis_ready && !manager.battery_apis_ready)
            manager.battery_apis_ready =
                CreateEventW(nullptr, TRUE, FALSE, u"SYSTEM/BatteryAPIsReady");
        if (options.create_user_activity && !manager.user_activity)
            manager.user_activity =
                CreateEventW(nullptr, FALSE, FALSE, u"PowerManager/ActivityTimer/UserActivity");
        // Active keys describe this boot only; a persistent hive still has the last one's.
        if (manager.drivers.empty()) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kActiveKey);
    }
    std::vector<std::string> dirs = options.driver_dirs;
    if (dirs.empty()) dirs = DefaultDriverDirs();
    for (const BuiltIn& entry : ReadBuiltIns()) {
        {
            std::lock_guard<ce::kernel::HostMutex> lock(manager.mutex);
            bool loaded = false;
            for (const Driver& driver : manager.drivers)
                loaded = loaded || ce::FoldCase(driver.info.builtin_key) == ce::FoldCase(entry.key);
            if (loaded) continue;
        }
        // Init runs without the manager's lock: a driver may open other devices from it.
        std::optional<Driver> driver = LoadDriver(entry, dirs);
        if (!driver) continue;
        std::lock_guard<ce::kernel::HostMutex> lock(manager.mutex);
        manager.drivers.push_back(std::move(*driver));
    }
    return LoadedDrivers();
}

void Shutdown() {
    Manager& manager = TheManager();
    std::vector<Driver> drivers;
    HANDLE events[2] = {nullptr, nullptr};
    {
        std::lock_guard<ce::kernel::HostMutex> lock(manager.mutex);
        drivers.swap(manager.drivers);
        events[0] = manager.battery_apis_ready;
        events[1] = manager.user_activity;
        manager.battery_apis_ready = manager.user_activity = nullptr;
    }
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) {
        UnregisterDevice(it->info.device_name);
        it->device->Deinit();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, it->info.active_key.c_str());
    }
    // Active keys describe a boot; with every driver gone the boot leaves none behind.
    if (!drivers.empty()) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kActiveKey);
    for (HANDLE event : events)
        if (event) CloseHandle(event);
}

std::vector<HeldBlock> TakeBlocksHeldAtUnload() {
    std::vector<HeldBlock> held;
    std::lock_guard<ce::kernel::HostMutex> lock(HeldMutex());
    held.swap(HeldAtUnload());
    return held;
}

std::vector<LoadedDriver> LoadedDrivers() {
    Manager& manager = TheManager();
    std::lock_guard<ce::kernel::HostMutex> lock(manager.mutex);
    std::vector<LoadedDriver> list;
    for (const Driver& driver : manager.drivers) list.push_back(driver.info);
    return list;
}

}  // namespace ce::devices

HKEY OpenDeviceKey(LPCWSTR active_key_path) {
    if (active_key_path == nullptr) return nullptr;
    HKEY active = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, active_key_path, 0, KEY_READ, &active) != ERROR_SUCCESS)
        return nullptr;
    std::optional<std::u16string> key = ce::devices::ReadString(active, u"Key");
    RegCloseKey(active);
    if (!key) return nullptr;
    HKEY device = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key->c_str(), 0, KEY_ALL_ACCESS, &device) !=
        ERROR_SUCCESS)
        return nullptr;
    return device;
}
