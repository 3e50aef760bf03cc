// Registry names: the predefined roots, the limits on key and value names, key paths split
// into names, and the folded form under which a name is looked up. Shared by the Reg* calls
// and the .reg reader so that both accept exactly the same names.
//
//   std::vector<std::u16string> names;
//   if (SplitKeyPath(u"\\Drivers\\BuiltIn", &names) != ERROR_SUCCESS) return error;
//   std::string lookup = FoldedKey(names[0]);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ce/registry.h"
#include "ce/types.h"

namespace ce::registry {

// Longest key name (one path element) and value name, in UTF-16 units.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// Longest key path passed to one call.
constexpr size_t kMaxKeyPathChars = 32767;

// Row ids of the predefined roots in the hive; every other key has a larger id.
constexpr int64_t kClassesRootId = 1;
constexpr int64_t kCurrentUserId = 2;
constexpr int64_t kLocalMachineId = 3;
constexpr int64_t kUsersId = 4;

struct RootKey {
    int64_t id;
    HKEY handle;
    const char* name;  // as written in .reg sections and exports
    const char* short_name;
};
// In the order of their names, which is the export order.
const std::vector<RootKey>& RootKeys();
const RootKey* RootById(int64_t id);
const RootKey* RootByHandle(HKEY handle);
// Case-insensitive, full or abbreviated name ("HKEY_LOCAL_MACHINE", "hklm").
const RootKey* RootByName(std::u16string_view name);

// Reads a terminated caller string of at most `max_chars` units (the terminator not
// counted) without reading past the unit after that limit. False when it is longer.
bool ReadCallerString(LPCWSTR text, size_t max_chars, std::u16string* out);

// A key or value name is acceptable when it is short enough and holds no control
// character and no unpaired surrogate (those cannot be written to a .reg file and read
// back: two names that differ only there would come back as one).
bool ValidKeyName(std::u16string_view name);
bool ValidValueName(std::u16string_view name);

// Splits a key path into its names. One leading and one trailing backslash are ignored,
// so "\Drivers\BuiltIn" and "Drivers\BuiltIn\" name the same key as "Drivers\BuiltIn";
// an empty path gives no names. ERROR_INVALID_PARAMETER for an empty name between two
// backslashes or a name that ValidKeyName refuses.
LONG SplitKeyPath(std::u16string_view path, std::vector<std::u16string>* names);

// The lookup form of a name: case folded, as big-endian UTF-16 bytes so that the hive's
// byte order of folded names is the order of their code units.
std::string FoldedKey(std::u16string_view name);

// Native UTF-16 bytes of a name as stored, and back.
std::string NameBytes(std::u16string_view name);
std::u16string NameFromBytes(const void* bytes, size_t size);

}  // namespace ce::registry
