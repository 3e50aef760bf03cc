// Small helpers for the registry tests: typed writes and reads through the Reg* calls, and
// a dump of a whole hive that two hives can be compared by.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ce/registry.h"
#include "ce/strings.h"

namespace regtest {

inline std::vector<BYTE> StringBytes(std::u16string_view text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

inline HKEY CreateKey(HKEY root, const char16_t* path) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, 0, nullptr, &key, &disposition) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

inline LONG Set(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    return RegSetValueExW(key, name, 0, type, data.empty() ? nullptr : data.data(),
                          static_cast<DWORD>(data.size()));
}

inline LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// The result of a query with its type and bytes.
struct Read {
    LONG rc = ERROR_SUCCESS;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

inline Read Get(HKEY key, const char16_t* name) {
    Read read;
    DWORD size = 0;
    read.rc = RegQueryValueExW(key, name, nullptr, &read.type, nullptr, &size);
    if (read.rc != ERROR_SUCCESS) return read;
    read.data.resize(size);
    read.rc = RegQueryValueExW(key, name, nullptr, &read.type, read.data.data(), &size);
    read.data.resize(size);
    return read;
}

// Every key of the hive as "ROOT\path" -> values ("name" -> type and bytes), names in the
// case they were written with.
using ValueDump = std::map<std::string, std::pair<DWORD, std::vector<BYTE>>>;
using HiveDump = std::map<std::string, ValueDump>;

inline void DumpKey(HKEY key, const std::string& path, HiveDump* dump) {
    ValueDump& values = (*dump)[path];
    for (DWORD i = 0;; ++i) {
        WCHAR name[16384];
        DWORD name_chars = 16384;
        DWORD type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &name_chars, nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS)
            break;
        std::vector<BYTE> data(size);
        name_chars = 16384;
        RegEnumValueW(key, i, name, &name_chars, nullptr, &type, data.data(), &size);
        values[ce::ToUtf8(name)] = {type, data};
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD name_chars = 256;
        if (RegEnumKeyExW(key, i, name, &name_chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, 0, &child) != ERROR_SUCCESS) continue;
        DumpKey(child, path + "\\" + ce::ToUtf8(name), dump);
        RegCloseKey(child);
    }
}

inline HiveDump Dump() {
    HiveDump dump;
    DumpKey(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", &dump);
    DumpKey(HKEY_CURRENT_USER, "HKEY_CURRENT_USER", &dump);
    DumpKey(HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", &dump);
    DumpKey(HKEY_USERS, "HKEY_USERS", &dump);
    return dump;
}

}  // namespace regtest
