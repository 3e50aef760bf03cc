// Reader of .reg text: turns a whole file into a list of key sections with their value
// changes, without touching the hive, so that a malformed file can be refused before any
// of it is applied.
//
//   std::vector<RegSection> sections;
//   if (!ParseRegText(text, "platform.reg", &sections, &error)) return false;
//   // error: "platform.reg:12: expected '=' after value name"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"

namespace ce::registry {

struct RegValueChange {
    std::u16string name;  // empty for the default value (@)
    bool remove = false;  // "name"=-
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct RegSection {
    int64_t root_id = 0;               // a predefined root (names.h)
    std::vector<std::u16string> path;  // key names below the root
    bool remove = false;               // [-key]: delete the key and everything below it
    std::vector<RegValueChange> values;
};

// Accepts "Windows Registry Editor Version 5.00" files (UTF-8 with or without a byte-order
// mark, or UTF-16LE with one) and "REGEDIT4" files. False with "SOURCE:LINE: what was
// expected" in *error at the first fault.
bool ParseRegText(std::string_view text, const std::string& source_name,
                  std::vector<RegSection>* sections, std::string* error);

}  // namespace ce::registry
