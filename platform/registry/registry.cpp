// The Reg* calls and the hive switches. A key handle names a key row of the current hive;
// the predefined roots are fixed rows. Every call checks its handle (ERROR_INVALID_HANDLE
// when unknown, ERROR_KEY_DELETED when its key is gone) and its pointers and names before
// it touches the hive, and returns an error number instead of failing any other way.
// Switching the hive closes every open handle, so a handle never reaches into another
// hive.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/strings.h"
#include "ce/trace.h"
#include "ce/registry.h"
#include "registry/names.h"
#include "registry/registry_state.h"

namespace ce::registry {
namespace {

// Handle values: small multiples of four inside a range that kernel handles and the
// predefined roots (0x8000000x) do not use, never reused while the process runs.
constexpr uintptr_t kFirstHandle = 0x52000000u;
constexpr uintptr_t kHandleStep = 4;
constexpr uintptr_t kLastHandle = 0x7FFFFFFCu;

// The current hive and the handles open on it, guarded by `mutex`.
struct RegistryState {
    ce::kernel::HostMutex mutex;
    std::unique_ptr<HiveStore> hive;
    // After CloseHive: no hive until the next OpenHive or UseMemoryHive.
    bool closed = false;
    std::unordered_map<uintptr_t, int64_t> handles;
    uintptr_t next_handle = kFirstHandle;
    std::function<void(const ValueWrite&)> write_listener;
};

// Never destroyed, so that a driver thread still running at process exit does not find
// the lock gone. Every write is already in the file, so nothing is lost at exit.
RegistryState& State() {
    static RegistryState* state = new RegistryState;
    return *state;
}

HiveStore* CurrentHive(RegistryState& state) {
    if (state.hive == nullptr && !state.closed) state.hive = HiveStore::OpenMemory(nullptr);
    return state.hive.get();
}

void SwitchHive(RegistryState& state, std::unique_ptr<HiveStore> hive, bool closed) {
    state.handles.clear();
    state.hive = std::move(hive);
    state.closed = closed;
}

// Resolves a handle to its key row; *id is set on ERROR_SUCCESS.
LONG ResolveKey(RegistryState& state, HiveStore* hive, HKEY key, int64_t* id) {
    if (const RootKey* root = RootByHandle(key)) {
        *id = root->id;
        return ERROR_SUCCESS;
    }
    auto found = state.handles.find(reinterpret_cast<uintptr_t>(key));
    if (found == state.handles.end()) return ERROR_INVALID_HANDLE;
    bool exists = false;
    const LONG rc = hive->KeyExists(found->second, &exists);
    if (rc != ERROR_SUCCESS) return rc;
    if (!exists) return ERROR_KEY_DELETED;
    *id = found->second;
    return ERROR_SUCCESS;
}

// Runs body(state, hive, key row) under the registry lock for the key a handle names;
// ERROR_BADDB without a hive, and the handle's own error when it names no key.
template <class Body>
LONG WithKey(HKEY key, Body&& body) {
    RegistryState& state = State();
    std::lock_guard<ce::kernel::HostMutex> lock(state.mutex);
    HiveStore* hive = CurrentHive(state);
    if (hive == nullptr) return ERROR_BADDB;
    int64_t id = 0;
    if (const LONG rc = ResolveKey(state, hive, key, &id); rc != ERROR_SUCCESS) return rc;
    return body(state, *hive, id);
}

HKEY NewHandle(RegistryState& state, int64_t id) {
    uintptr_t value = state.next_handle;
    while (state.handles.count(value) != 0)
        value = value >= kLastHandle ? kFirstHandle : value + kHandleStep;
    state.next_handle = value >= kLastHandle ? kFirstHandle : value + kHandleStep;
    state.handles.emplace(value, id);
    return reinterpret_cast<HKEY>(value);
}

// Reads an optional key path: null and "" give no names.
LONG ReadKeyPath(LPCWSTR sub_key, std::vector<std::u16string>* names) {
    names->clear();
    if (sub_key == nullptr) return ERROR_SUCCESS;
    std::u16string path;
    if (!ReadCallerString(sub_key, kMaxKeyPathChars, &path)) return ERROR_INVALID_PARAMETER;
    return SplitKeyPath(path, names);
}

// Reads an optional value name: null and "" name the default value.
LONG ReadValueName(LPCWSTR value_name, std::u16string* name) {
    name->clear();
    if (value_name == nullptr) return ERROR_SUCCESS;
    if (!ReadCallerString(value_name, kMaxValueNameChars, name) || !ValidValueName(*name))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Walks `names` down from `id`; ERROR_FILE_NOT_FOUND when a key on the way is missing.
LONG WalkPath(HiveStore* hive, int64_t id, const std::vector<std::u16string>& names,
              int64_t* result) {
    for (const std::u16string& name : names) {
        const LONG rc = hive->FindChild(id, name, &id);
        if (rc != ERROR_SUCCESS) return rc;
    }
    *result = id;
    return ERROR_SUCCESS;
}

// Copies `size` bytes to a caller buffer of *capacity bytes with the query protocol: a
// null buffer asks for the size only; a short one gets ERROR_MORE_DATA and the size needed.
// A value written, in the device trace: the key's path, the value's name, the type, the data.
void TraceWrite(HiveStore& hive, int64_t id, const std::u16string& name, DWORD type,
                const BYTE* data, DWORD size) {
    std::u16string path;
    hive.KeyPath(id, &path);
    std::string bytes(reinterpret_cast<const char*>(path.data()), path.size() * 2);
    bytes.push_back('\0');
    bytes.append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
    bytes.push_back('\0');
    if (data) bytes.append(reinterpret_cast<const char*>(data), size);
    std::string text;
    if (ce::trace::Listening()) {
        text = ce::ToUtf8(path) + "\\" + ce::ToUtf8(name) + " = ";
        if (type == REG_DWORD && data && size == sizeof(DWORD)) {
            DWORD value = 0;
            std::memcpy(&value, data, sizeof value);
            char number[24];
            std::snprintf(number, sizeof number, "dword:%08x", value);
            text += number;
        } else if (type == REG_SZ && data) {
            std::u16string chars(size / 2, u'\0');
            std::memcpy(chars.data(), data, chars.size() * 2);
            while (!chars.empty() && chars.back() == u'\0') chars.pop_back();
            text += "\"" + ce::ToUtf8(chars) + "\"";
        } else {
            text += "type " + std::to_string(type) + ", " + std::to_string(size) + " bytes";
        }
    }
    const ce::trace::Extra extra{-1, 0, {}, text};
    ce::trace::Record(ce::trace::Kind::kRegistryWrite, type, size, bytes.data(), bytes.size(),
                      &extra);
}

LONG CopyData(const std::vector<BYTE>& data, LPBYTE buffer, LPDWORD capacity) {
    const auto size = static_cast<DWORD>(data.size());
    if (buffer == nullptr) {
        if (capacity != nullptr) *capacity = size;
        return ERROR_SUCCESS;
    }
    if (capacity == nullptr) return ERROR_INVALID_PARAMETER;
    if (*capacity < size) {
        *capacity = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(buffer, data.data(), size);
    *capacity = size;
    return ERROR_SUCCESS;
}

// Copies a name to a caller buffer of *chars units (terminator included). On success
// *chars is the length without the terminator; when it does not fit, ERROR_MORE_DATA and
// *chars is the buffer length needed.
LONG CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD chars) {
    if (*chars <= name.size()) {
        *chars = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

LockedHive::LockedHive() : lock_(State().mutex) {}

HiveStore* LockedHive::store() {
    return CurrentHive(State());
}

bool OpenHive(const std::string& path, std::string* error) {
    std::string why;
    std::unique_ptr<HiveStore> hive = HiveStore::OpenFile(path, &why);
    if (hive == nullptr) {
        if (error != nullptr) *error = why;
        return false;
    }
    RegistryState& state = State();
    std::lock_guard<ce::kernel::HostMutex> lock(state.mutex);
    SwitchHive(state, std::move(hive), false);
    return true;
}

void SetValueWriteListener(std::function<void(const ValueWrite&)> listener) {
    RegistryState& state = State();
    std::lock_guard<ce::kernel::HostMutex> lock(state.mutex);
    state.write_listener = std::move(listener);
}

void UseMemoryHive() {
    std::unique_ptr<HiveStore> hive = HiveStore::OpenMemory(nullptr);
    RegistryState& state = State();
    std::lock_guard<ce::kernel::HostMutex> lock(state.mutex);
    // Without a hive (SQLite out of memory) the calls report ERROR_BADDB.
    const bool failed = hive == nullptr;
    SwitchHive(state, std::move(hive), failed);
}

void CloseHive() {
    RegistryState& state = State();
    std::lock_guard<ce::kernel::HostMutex> lock(state.mutex);
    SwitchHive(state, nullptr, true);
}

}  // namespace ce::registry

using namespace ce::registry;

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*options*/, REGSAM /*access*/, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> names;
    if (const LONG rc = ReadKeyPath(sub_key, &names); rc != ERROR_SUCCESS) return rc;

    return WithKey(key, [&](RegistryState& state, HiveStore& hive, int64_t id) {
        if (const LONG rc = WalkPath(&hive, id, names, &id); rc != ERROR_SUCCESS) return rc;
        *result = NewHandle(state, id);
        return LONG{ERROR_SUCCESS};
    });
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*reserved*/, LPWSTR /*class_name*/,
                     DWORD /*options*/, REGSAM /*access*/, LPSECURITY_ATTRIBUTES /*security*/,
                     PHKEY result, LPDWORD disposition) {
    if (result == nullptr || sub_key == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> names;
    if (const LONG rc = ReadKeyPath(sub_key, &names); rc != ERROR_SUCCESS) return rc;

    return WithKey(key, [&](RegistryState& state, HiveStore& hive, int64_t id) {
        // The whole path is created, or none of it.
        HiveTransaction transaction(hive);
        if (transaction.status() != ERROR_SUCCESS) return transaction.status();
        bool created = false;
        for (const std::u16string& name : names) {
            if (const LONG rc = hive.CreateChild(id, name, &id, &created); rc != ERROR_SUCCESS)
                return rc;
        }
        if (const LONG rc = transaction.Commit(); rc != ERROR_SUCCESS) return rc;
        if (disposition != nullptr)
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = NewHandle(state, id);
        return LONG{ERROR_SUCCESS};
    });
}

LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data,
                      LPDWORD data_size) {
    if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    if (const LONG rc = ReadValueName(value_name, &name); rc != ERROR_SUCCESS) return rc;

    return WithKey(key, [&](RegistryState&, HiveStore& hive, int64_t id) {
        StoredValue value;
        if (const LONG rc = hive.GetValue(id, name, &value); rc != ERROR_SUCCESS) return rc;
        if (type != nullptr) *type = value.type;
        return CopyData(value.data, data, data_size);
    });
}

LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD /*reserved*/, DWORD type, const BYTE* data,
                    DWORD data_size) {
    if (data == nullptr && data_size != 0) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    if (const LONG rc = ReadValueName(value_name, &name); rc != ERROR_SUCCESS) return rc;

    return WithKey(key, [&](RegistryState& state, HiveStore& hive, int64_t id) {
        if (ce::trace::Enabled()) TraceWrite(hive, id, name, type, data, data_size);
        if (!state.write_listener) return hive.SetValue(id, name, type, data, data_size);
        std::u16string path;
        hive.KeyPath(id, &path);
        ValueWrite write{path, name, type, data, data_size, false, ERROR_SUCCESS};
        state.write_listener(write);
        write.result = hive.SetValue(id, name, type, data, data_size);
        write.stored = true;
        state.write_listener(write);
        return write.result;
    });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR value_name) {
    std::u16string name;
    if (const LONG rc = ReadValueName(value_name, &name); rc != ERROR_SUCCESS) return rc;

    return WithKey(key, [&](RegistryState&, HiveStore& hive, int64_t id) {
        return hive.DeleteValue(id, name);
    });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
    if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> names;
    if (const LONG rc = ReadKeyPath(sub_key, &names); rc != ERROR_SUCCESS) return rc;

    return WithKey(key, [&](RegistryState&, HiveStore& hive, int64_t id) {
        if (const LONG rc = WalkPath(&hive, id, names, &id); rc != ERROR_SUCCESS) return rc;
        // An empty path names the handle's own key; the roots always stay.
        if (RootById(id) != nullptr) return LONG{ERROR_ACCESS_DENIED};
        return hive.DeleteTree(id);
    });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD /*reserved*/,
                   LPWSTR class_name, LPDWORD class_chars, FILETIME* last_write) {
    if (name == nullptr || name_chars == nullptr) return ERROR_INVALID_PARAMETER;
    if (class_name != nullptr && class_chars == nullptr) return ERROR_INVALID_PARAMETER;

    return WithKey(key, [&](RegistryState&, HiveStore& hive, int64_t id) {
        StoredKey child;
        if (const LONG rc = hive.ChildAt(id, index, &child); rc != ERROR_SUCCESS) return rc;
        if (const LONG rc = CopyName(child.name, name, name_chars); rc != ERROR_SUCCESS) return rc;
        // Keys carry no class and no write time here.
        if (class_name != nullptr) {
            if (*class_chars == 0) {
                *class_chars = 1;
                return LONG{ERROR_MORE_DATA};
            }
            class_name[0] = 0;
            *class_chars = 0;
        } else if (class_chars != nullptr) {
            *class_chars = 0;
        }
        if (last_write != nullptr) *last_write = FILETIME{0, 0};
        return LONG{ERROR_SUCCESS};
    });
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD /*reserved*/,
                   LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (name == nullptr || name_chars == nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;

    return WithKey(key, [&](RegistryState&, HiveStore& hive, int64_t id) {
        StoredValue value;
        if (const LONG rc = hive.ValueAt(id, index, &value); rc != ERROR_SUCCESS) return rc;
        if (const LONG rc = CopyName(value.name, name, name_chars); rc != ERROR_SUCCESS) return rc;
        if (type != nullptr) *type = value.type;
        return CopyData(value.data, data, data_size);
    });
}

LONG RegCloseKey(HKEY key) {
    if (RootByHandle(key) != nullptr) return ERROR_SUCCESS;
    RegistryState& state = State();
    std::lock_guard<ce::kernel::HostMutex> lock(state.mutex);
    return state.handles.erase(reinterpret_cast<uintptr_t>(key)) != 0 ? ERROR_SUCCESS
                                                                      : ERROR_INVALID_HANDLE;
}
