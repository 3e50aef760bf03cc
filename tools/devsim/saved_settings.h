// Values of one registry key that a devsim command changes for its own run only, put back
// as they were when the command ends (a value that was absent is deleted again).
//
//   devsim::SavedSettings battery(u"Drivers\\BuiltIn\\Battery");
//   battery.Save(u"LogEnable");          // or SaveAll() for every value of the key
//   battery.SetDword(u"LogEnable", 1);
//   ...
//   battery.Restore();                    // also done by the destructor
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ce/types.h"

namespace devsim {

class SavedSettings {
  public:
    explicit SavedSettings(std::u16string key) : key_(std::move(key)) {}
    ~SavedSettings() { Restore(); }
    SavedSettings(const SavedSettings&) = delete;
    SavedSettings& operator=(const SavedSettings&) = delete;

    // Remembers one value as it is now (present or absent); false when the key exists but
    // cannot be read.
    bool Save(const std::u16string& name);
    // Remembers every value of the key; Restore then also deletes values added since.
    bool SaveAll();
    // Writes a REG_DWORD, creating the key; false when that fails.
    bool SetDword(const std::u16string& name, DWORD value);
    // Puts back what was saved. Safe to call more than once.
    void Restore();

  private:
    struct Value {
        std::u16string name;
        std::optional<DWORD> type;  // none: the value was absent
        std::vector<BYTE> data;
    };
    std::u16string key_;
    std::vector<Value> saved_;
    bool whole_key_ = false;
};

}  // namespace devsim
