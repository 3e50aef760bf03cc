// Values of one registry key that a devsim command changes for its own run only, put back
// as they were when the command ends (a value that was absent is deleted again). What is
// saved is also written to the device root's restore record before anything changes, so
// that a command killed before it could put the values back leaves them to the next
// command on that root, which puts them back when it opens the root (ApplyRestoreRecord).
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
    ~SavedSettings();
    SavedSettings(const SavedSettings&) = delete;
    SavedSettings& operator=(const SavedSettings&) = delete;

    // Remembers one value as it is now (present or absent); false when the key exists but
    // cannot be read.
    bool Save(const std::u16string& name);
    // Remembers every value of the key; Restore then also deletes values added since.
    bool SaveAll();
    // Writes a REG_DWORD, creating the key; false when that fails.
    bool SetDword(const std::u16string& name, DWORD value);
    // Puts back what was saved; false (with a message on standard error) when a value
    // could not be put back, which then stays in the restore record. Safe to call more
    // than once.
    bool Restore();

  private:
    struct Value {
        std::u16string name;
        std::optional<DWORD> type;  // none: the value was absent
        std::vector<BYTE> data;
    };
    friend bool WriteRestoreRecord(std::string* error);
    friend bool ApplyRestoreRecord(const std::string&, bool, std::string*, std::string*);
    static bool PutBack(const std::u16string& key, const std::vector<Value>& values,
                        bool whole_key);

    std::u16string key_;
    std::vector<Value> saved_;
    bool whole_key_ = false;
};

// The restore record of the device root now open: "DIR/devsim-restore.txt". Set by the
// session; until then, and with "", no record is kept.
void SetRestoreRecordPath(const std::string& path);
// Rewrites the record with what every live SavedSettings holds (removes it when they hold
// nothing); false with the reason.
bool WriteRestoreRecord(std::string* error);
// Puts back the values that a killed command left in the record at `path`, if there is
// one; *told names them ("Drivers\BuiltIn\Battery: LogEnable, ChargeForm"), empty when
// there was no record. With `remove`, the record goes once everything is back. False with
// the reason when the record cannot be read or a value cannot be put back.
bool ApplyRestoreRecord(const std::string& path, bool remove, std::string* told,
                        std::string* error);

}  // namespace devsim
