// The named stream devices of the system and the handles that reach them. Board models
// register in-process devices here; the device manager registers each driver it loads.
// An opened device is an IoObject, so ReadFile, WriteFile and SetFilePointer reach the
// device's Read, Write and Seek, CloseHandle its Close, and DeviceIoControl its IOControl.
#include <algorithm>
#include <mutex>
#include <vector>

#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/strings.h"
#include "ce/trace.h"
#include "devices/device_table.h"
#include "files/io_object.h"

namespace ce::devices {

// A device that does not override Read refuses the call: the -1 matches kDriverFailure, so
// DeviceHandle::Read turns it into FALSE with a count of zero, and the last error set here stays
// for the caller of ReadFile. Write and Seek below refuse in the same way.
DWORD StreamDevice::Read(DWORD_PTR open_context, void* buffer, DWORD count) {
    (void)open_context;
    (void)buffer;
    (void)count;
    SetLastError(ERROR_INVALID_FUNCTION);
    return static_cast<DWORD>(-1);
}

DWORD StreamDevice::Write(DWORD_PTR open_context, const void* buffer, DWORD count) {
    (void)open_context;
    (void)buffer;
    (void)count;
    SetLastError(ERROR_INVALID_FUNCTION);
    return static_cast<DWORD>(-1);
}

DWORD StreamDevice::Seek(DWORD_PTR open_context, LONG distance, DWORD method) {
    (void)open_context;
    (void)distance;
    (void)method;
    SetLastError(ERROR_INVALID_FUNCTION);
    return static_cast<DWORD>(-1);
}

// Refuses with FALSE directly, since DeviceHandle::IOControl passes this result on without
// comparing it to kDriverFailure. *returned is left untouched.
BOOL StreamDevice::IOControl(DWORD_PTR open_context, DWORD code, BYTE* in, DWORD in_size, BYTE* out,
                             DWORD out_size, DWORD* returned) {
    (void)open_context;
    (void)code;
    (void)in;
    (void)in_size;
    (void)out;
    (void)out_size;
    (void)returned;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

namespace {

// Written in the folded form, because ParseDeviceName folds only the caller's text before
// comparing.
constexpr std::u16string_view kDevicePrefix = u"\\$DEVICE\\";
// A call that a driver answers with this value failed.
constexpr DWORD kDriverFailure = static_cast<DWORD>(-1);

struct Entry {
    std::u16string name;    // as registered ("PWB1:")
    std::u16string folded;  // for lookups
    std::shared_ptr<StreamDevice> device;
};

struct Table {
    // Guards entries. It is held for table work only, not while a device's own methods run.
    ce::kernel::HostMutex mutex;
    std::vector<Entry> entries;  // registration order
};
// Built on first use, so a registration made during static initialisation elsewhere still finds a
// constructed table.
Table& TheTable() {
    static Table table;
    return table;
}

bool IsAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Exactly five characters: "COM1:" passes, while "COM10:" (six) and "COM1" (no colon) fail.
bool IsDeviceName(std::u16string_view name) {
    return name.size() == 5 && IsAsciiLetter(name[0]) && IsAsciiLetter(name[1]) &&
           IsAsciiLetter(name[2]) && name[3] >= u'0' && name[3] <= u'9' && name[4] == u':';
}

// Returns a shared pointer copied under the lock, so the device stays alive for the caller even if
// another thread unregisters it right after.
std::shared_ptr<StreamDevice> Find(const std::u16string& name) {
    const std::u16string folded = ce::FoldCase(name);
    Table& table = TheTable();
    std::lock_guard<ce::kernel::HostMutex> lock(table.mutex);
    for (const Entry& entry : table.entries)
        if (entry.folded == folded) return entry.device;
    return nullptr;
}

// An open device: the device and the open context its Open returned.
class DeviceHandle : public ce::files::IoObject {
  public:
    DeviceHandle(std::shared_ptr<StreamDevice> device, DWORD_PTR open_context, std::u16string name)
        : device_(std::move(device)), open_context_(open_context), name_(std::move(name)) {}

    std::string Describe() const override { return "device \"" + ce::ToUtf8(name_) + "\""; }
    BOOL OnClose() override { return device_->Close(open_context_); }

    BOOL Read(void* buffer, DWORD count, DWORD* read) override {
        DWORD result = device_->Read(open_context_, buffer, count);
        if (result == kDriverFailure) {
            // The last error is left as the device set it; only the count is cleared, so the
            // caller does not see a stale one.
            if (read) *read = 0;
            return FALSE;
        }
        if (read) *read = result;
        return TRUE;
    }
    BOOL Write(const void* buffer, DWORD count, DWORD* written) override {
        DWORD result = device_->Write(open_context_, buffer, count);
        if (result == kDriverFailure) {
            if (written) *written = 0;
            return FALSE;
        }
        if (written) *written = result;
        return TRUE;
    }
    // On failure *position is not written. On success it fits in 32 bits, because the device
    // answers with a DWORD, so SetFilePointer reports a high word of zero.
    BOOL Seek(int64_t distance, DWORD method, uint64_t* position) override {
        DWORD result = device_->Seek(open_context_, static_cast<LONG>(distance), method);
        if (result == kDriverFailure) return FALSE;
        *position = result;
        return TRUE;
    }
    BOOL Size(uint64_t* size) override {
        (void)size;
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }

    // Not part of IoObject, so DeviceIoControl has to look the handle up as a DeviceHandle to get
    // here. The driver receives the pointers as the caller gave them, null included.
    BOOL IOControl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                   DWORD* returned) {
        return device_->IOControl(open_context_, code, static_cast<BYTE*>(in), in_size,
                                  static_cast<BYTE*>(out), out_size, returned);
    }

    const std::shared_ptr<StreamDevice>& Device() const { return device_; }
    DWORD_PTR OpenContext() const { return open_context_; }
    const std::u16string& Name() const { return name_; }

  private:
    // Shared ownership: the device outlives its removal from the table for as long as a handle is
    // open.
    std::shared_ptr<StreamDevice> device_;
    // Never zero, since OpenDevice takes zero as a refusal and creates no handle.
    DWORD_PTR open_context_;
    std::u16string name_;
};

}  // namespace

// Refuses a null device, a malformed name and a name already taken in any letter case: after
// "BAT1:", registering "bat1:" returns false and leaves the first device in place.
bool RegisterDevice(const std::u16string& name, std::shared_ptr<StreamDevice> device) {
    if (!device || !IsDeviceName(name)) return false;
    const std::u16string folded = ce::FoldCase(name);
    Table& table = TheTable();
    // One lock spans the search and the insertion, so two threads cannot both register the same
    // name.
    std::lock_guard<ce::kernel::HostMutex> lock(table.mutex);
    for (const Entry& entry : table.entries)
        if (entry.folded == folded) return false;
    table.entries.push_back({name, folded, std::move(device)});
    return true;
}

// Only stops new opens from finding the device. Handles already open keep working, and neither
// Close nor PowerDown is called here.
bool UnregisterDevice(const std::u16string& name) {
    const std::u16string folded = ce::FoldCase(name);
    Table& table = TheTable();
    std::lock_guard<ce::kernel::HostMutex> lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
        if (it->folded == folded) {
            // The erase invalidates the iterator, so the loop must end here; names are unique, so
            // there is no second match to look for.
            table.entries.erase(it);
            return true;
        }
    }
    return false;
}

bool DeviceExists(const std::u16string& name) {
    return Find(name) != nullptr;
}

// False for a handle that is not an open device, such as a file handle. A null info makes this a
// pure test.
bool LookupOpenDevice(HANDLE handle, OpenDeviceInfo* info) {
    auto open = ce::kernel::Lookup<DeviceHandle>(handle);
    if (!open) return false;
    if (info) *info = {open->Device(), open->OpenContext()};
    return true;
}

namespace detail {

// CreateFileW rejects a null path before calling this. *name is written only on success and keeps
// the caller's letter case.
bool ParseDeviceName(LPCWSTR path, std::u16string* name) {
    std::u16string_view text(path, ce::WcsLen(path));
    if (text.size() > kDevicePrefix.size() &&
        ce::FoldCase(text.substr(0, kDevicePrefix.size())) == kDevicePrefix)
        text.remove_prefix(kDevicePrefix.size());
    if (!IsDeviceName(text)) return false;
    name->assign(text);
    return true;
}

HANDLE OpenDevice(const std::u16string& name, DWORD access, DWORD share_mode) {
    std::shared_ptr<StreamDevice> device = Find(name);
    if (!device) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Cleared first, so that an error left by an earlier call is not mistaken for the driver's
    // reason when Open returns zero.
    SetLastError(ERROR_SUCCESS);
    DWORD_PTR open_context = device->Open(access, share_mode);
    if (open_context == 0) {
        // A driver that refuses without saying why still fails the open visibly.
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle =
        ce::kernel::InsertHandle(std::make_shared<DeviceHandle>(device, open_context, name));
    // Clears whatever Open may have left behind while succeeding.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Returns a snapshot, so callers can run device methods without holding the table lock.
std::vector<std::shared_ptr<StreamDevice>> DevicesInOrder() {
    Table& table = TheTable();
    std::lock_guard<ce::kernel::HostMutex> lock(table.mutex);
    std::vector<std::shared_ptr<StreamDevice>> devices;
    for (const Entry& entry : table.entries) devices.push_back(entry.device);
    return devices;
}

}  // namespace detail

// Goes in reverse order of registration, so a device registered later, which may rely on an
// earlier one, goes down first; PowerUpAll runs forward.
void PowerDownAll() {
    auto devices = detail::DevicesInOrder();
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) (*it)->PowerDown();
}

void PowerUpAll() {
    for (const auto& device : detail::DevicesInOrder()) device->PowerUp();
}

}  // namespace ce::devices

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                     DWORD out_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped) {
    (void)overlapped;
    // Held for the call without a lock: every driver call comes this way.
    ce::kernel::Pinned<ce::devices::DeviceHandle> open(device);
    if (!open) {
        // A file handle has no control codes; anything else is not a handle at all.
        SetLastError(ce::kernel::Lookup<ce::files::IoObject>(device) ? ERROR_INVALID_FUNCTION
                                                                     : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const BOOL result = open->IOControl(code, in_buffer, in_size, out_buffer, out_size, bytes_returned);
    if (ce::trace::Listening()) {
        // What the call wrote, copied as a caller's buffer is: never unguarded.
        DWORD written = out_size;
        // A count that cannot be read back is traced as zero bytes; without a count pointer the
        // whole out_size is assumed.
        if (bytes_returned && !ce::CopyFromCaller(&written, bytes_returned, sizeof written))
            written = 0;
        // Capped by the buffer size and by 256: a reported 1000 in a 512-byte buffer records 256
        // bytes, a reported 12 records 12. A failed call or a null buffer records none.
        std::vector<BYTE> out(result && out_buffer ? std::min<DWORD>({written, out_size, 256}) : 0);
        if (!ce::CopyFromCaller(out.data(), out_buffer, out.size())) out.clear();
        const std::string name = ce::ToUtf8(open->Name());
        const ce::trace::Extra extra{-1, 0, name, {}};
        ce::trace::Record(ce::trace::Kind::kControl, code, result, out.data(), out.size(), &extra);
    }
    return result;
}
