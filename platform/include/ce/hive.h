// Host side of the registry: which hive the Reg* calls work on.
//
//   ce::registry::OpenHive("devroot/registry.db");   // persistent, durable at every write
//   ce::registry::UseMemoryHive();                     // for tests: same code, in memory
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ce/types.h"

namespace ce::registry {

// A value written through RegSetValueExW, told before the write (`stored` false) and
// after it (`stored` true with its result; a stored write to a file hive is durable).
struct ValueWrite {
    std::u16string_view key_path;  // "HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery"
    std::u16string_view name;
    DWORD type = 0;
    const BYTE* data = nullptr;
    size_t size = 0;
    bool stored = false;
    LONG result = 0;  // ERROR_SUCCESS when the value is in the hive
};
// Calls `listener` for each value written, under the registry lock (it must not call
// the registry). An empty function removes it.
void SetValueWriteListener(std::function<void(const ValueWrite&)> listener);

// Opens (creating if missing) the SQLite hive at `path` and makes it current. False with
// a message in *error when the file cannot be opened or is not a hive.
bool OpenHive(const std::string& path, std::string* error = nullptr);
// Makes a fresh, empty in-memory hive current.
void UseMemoryHive();
// Closes the current hive; Reg* calls fail with ERROR_BADDB until another one is opened.
void CloseHive();

}  // namespace ce::registry
