// Saving and putting back registry values around a devsim command.
#include "saved_settings.h"

#include "ce/registry.h"

namespace devsim {
namespace {

// Copies registry values of one HKEY_LOCAL_MACHINE key into saved_ and writes them back later. An
// entry without a type stands for a value that was absent, so putting it back means deleting it.
// Saving every value also sets whole_key_, which makes the restore delete values that have no
// entry. SetDword saves nothing itself, so the old value comes back only if Save or SaveAll ran
// before it.
constexpr DWORD kNameChars = 256;

HKEY OpenKey(const std::u16string& key, REGSAM access) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, access, &handle) != ERROR_SUCCESS)
        return nullptr;
    return handle;
}

// The value's type and data; nullopt type when it is absent. False when it cannot be read.
bool ReadValue(HKEY key, const std::u16string& name, std::optional<DWORD>* type,
               std::vector<BYTE>* data) {
    DWORD value_type = 0, size = 0;
    // The first query passes no buffer and only learns the size; the second fetches the data into
    // a buffer of that size.
    LONG result = RegQueryValueExW(key, name.c_str(), nullptr, &value_type, nullptr, &size);
    if (result == ERROR_FILE_NOT_FOUND) {
        type->reset();
        return true;
    }
    if (result != ERROR_SUCCESS) return false;
    data->assign(size, 0);
    result = RegQueryValueExW(key, name.c_str(), nullptr, &value_type, data->data(), &size);
    if (result != ERROR_SUCCESS) return false;
    // The second query sets size to the bytes it really returned, so a value that shrank between
    // the two calls leaves no zero padding behind.
    data->resize(size);
    *type = value_type;
    return true;
}

}  // namespace

bool SavedSettings::Save(const std::u16string& name) {
    // The first copy of a name wins: saving again after SetDword would otherwise record the
    // changed value as the one to put back.
    for (const Value& value : saved_)
        if (value.name == name) return true;
    HKEY key = OpenKey(key_, KEY_READ);
    Value value{name, std::nullopt, {}};
    if (!key) {  // no key: the value is absent
        saved_.push_back(value);
        return true;
    }
    const bool read = ReadValue(key, name, &value.type, &value.data);
    RegCloseKey(key);
    if (read) saved_.push_back(std::move(value));
    return read;
}

bool SavedSettings::SaveAll() {
    // Set before the key is opened, so that with a key that does not exist yet, Restore still
    // deletes the values a later SetDword puts in it.
    whole_key_ = true;
    HKEY key = OpenKey(key_, KEY_READ);
    if (!key) return true;
    bool ok = true;
    for (DWORD index = 0;; ++index) {
        WCHAR name[kNameChars];
        // Goes in as the buffer size and comes out as the name's length, so it has to be reset for
        // each value.
        DWORD chars = kNameChars;
        const LONG result =
            RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) {
            ok = false;
            break;
        }
        Value value{std::u16string(name, chars), std::nullopt, {}};
        if (!ReadValue(key, value.name, &value.type, &value.data)) {
            ok = false;
            break;
        }
        saved_.push_back(std::move(value));
    }
    RegCloseKey(key);
    return ok;
}

bool SavedSettings::SetDword(const std::u16string& name, DWORD value) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, &disposition) != ERROR_SUCCESS)
        return false;
    const LONG result = RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

void SavedSettings::Restore() {
    // After a restore both are clear, so the destructor does nothing when Restore was already
    // called.
    if (saved_.empty() && !whole_key_) return;
    HKEY key = OpenKey(key_, KEY_ALL_ACCESS);
    if (key && whole_key_) {
        // Values that appeared during the command go again.
        std::vector<std::u16string> added;
        for (DWORD index = 0;; ++index) {
            WCHAR name[kNameChars];
            DWORD chars = kNameChars;
            if (RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            const std::u16string found(name, chars);
            bool kept = false;
            for (const Value& value : saved_) kept = kept || value.name == found;
            if (!kept) added.push_back(found);
        }
        // Deleted only after the enumeration has ended, since removing a value during it would
        // shift the indexes and skip others.
        for (const std::u16string& name : added) RegDeleteValueW(key, name.c_str());
    }
    if (key) {
        for (const Value& value : saved_) {
            if (value.type)
                RegSetValueExW(key, value.name.c_str(), 0, *value.type, value.data.data(),
                               static_cast<DWORD>(value.data.size()));
            else
                RegDeleteValueW(key, value.name.c_str());
        }
        RegCloseKey(key);
    }
    saved_.clear();
    whole_key_ = false;
}

}  // namespace devsim
