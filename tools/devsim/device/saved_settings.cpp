// Saving and putting back registry values around a devsim command.
#include "device/saved_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ce/registry.h"
#include "ce/strings.h"
#include "cli/faults.h"
#include "cli/output_file.h"

namespace devsim {
namespace {

// Keeps the original registry values that a command changes for its run, in memory and in a text
// record on disk, and writes them back from either copy. Save and SaveAll read the hive, fill
// saved_ and rewrite the record; only after that may the caller use SetDword. Restore writes
// saved_ back, then rewrites or removes the record. ApplyRestoreRecord does the same for a later
// process from the file, and both go through PutBack. RecordPath and the objects listed in Live()
// are process-wide state that WriteRestoreRecord reads.
constexpr DWORD kNameChars = 256;
constexpr const char* kRecordFirstLine = "devsim restore record 1";
// A record holds a few keys of a few values; anything far larger is not one.
constexpr std::streamoff kLargestRecord = 4 * 1024 * 1024;

// Session sets this only after it has applied an old record, so a new record cannot overwrite one
// that is not yet put back.
std::string RecordPath;
// Plain pointers that own nothing: an object enters at its first save and must leave before it is
// destroyed.
std::vector<SavedSettings*>& Live() {
    static std::vector<SavedSettings*> live;
    return live;
}

std::string RecordFolder() {
    const size_t slash = RecordPath.rfind('/');
    return slash == std::string::npos ? "." : RecordPath.substr(0, slash);
}

// Two lowercase digits a byte, high half first: 0x1f gives "1f". Empty data becomes "-", because a
// record line that ended in an empty field would lose that field when it is split at the tabs.
std::string Hex(const BYTE* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text.empty() ? "-" : text;
}

// Reverses Hex, so "-" gives no bytes. On false, data may hold the bytes decoded so far.
bool FromHex(const std::string& text, std::vector<BYTE>* data) {
    data->clear();
    if (text == "-") return true;
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &byte) != 1) return false;
        data->push_back(static_cast<BYTE>(byte));
    }
    return true;
}

// Names and key paths go into the record as hex of their UTF-8, so a tab or line break in one
// cannot split a field or a line.
std::string HexText(const std::u16string& text) {
    const std::string utf8 = ce::ToUtf8(text);
    return Hex(reinterpret_cast<const BYTE*>(utf8.data()), utf8.size());
}

bool FromHexText(const std::string& hex, std::u16string* text) {
    std::vector<BYTE> bytes;
    if (!FromHex(hex, &bytes)) return false;
    *text = ce::FromUtf8(std::string(bytes.begin(), bytes.end()));
    return true;
}

HKEY OpenKey(const std::u16string& key, REGSAM access) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, access, &handle) != ERROR_SUCCESS)
        return nullptr;
    return handle;
}

// The value's type and data; nullopt type when it is absent. False when it cannot be read.
bool ReadValue(HKEY key, const std::u16string& name, std::optional<DWORD>* type,
               std::vector<BYTE>* data) {
    // The first query asks for the size alone and the second fetches the data. Only "not found"
    // counts as absent; another error must not, or Restore would delete a value that exists.
    DWORD value_type = 0, size = 0;
    LONG result = RegQueryValueExW(key, name.c_str(), nullptr, &value_type, nullptr, &size);
    if (result == ERROR_FILE_NOT_FOUND) {
        type->reset();
        return true;
    }
    if (result != ERROR_SUCCESS) return false;
    data->assign(size, 0);
    result = RegQueryValueExW(key, name.c_str(), nullptr, &value_type, data->data(), &size);
    if (result != ERROR_SUCCESS) return false;
    data->resize(size);
    *type = value_type;
    return true;
}

}  // namespace

// What is saved reaches the restore record before the caller changes anything; a value
// that cannot be recorded is not taken as saved.
bool SavedSettings::Save(const std::u16string& name) {
    // The first saved state wins. Reading again after SetDword would take the command's own value
    // for the original.
    for (const Value& value : saved_)
        if (value.name == name) return true;
    HKEY key = OpenKey(key_, KEY_READ);
    // Type stays empty when the key cannot be opened, so the value is saved as absent and Restore
    // deletes it.
    Value value{name, std::nullopt, {}};
    if (key) {
        const bool read = ReadValue(key, name, &value.type, &value.data);
        RegCloseKey(key);
        if (!read) return false;
    }
    saved_.push_back(std::move(value));
    // WriteRestoreRecord walks Live(), so this object has to be listed before the record is
    // written.
    if (std::find(Live().begin(), Live().end(), this) == Live().end()) Live().push_back(this);
    std::string error;
    if (WriteRestoreRecord(&error)) return true;
    std::fprintf(stderr, "devsim: %s\n", error.c_str());
    // Without a record entry the value does not count as saved, and the caller must not change it.
    saved_.pop_back();
    return false;
}

bool SavedSettings::SaveAll() {
    // Set before the record is written, so that the key line says "whole". A missing key gives an
    // empty list, and Restore then deletes whatever values have appeared in it.
    whole_key_ = true;
    if (std::find(Live().begin(), Live().end(), this) == Live().end()) Live().push_back(this);
    HKEY key = OpenKey(key_, KEY_READ);
    bool ok = true;
    for (DWORD index = 0; key; ++index) {
        WCHAR name[kNameChars];
        // Holds the buffer's capacity going in and the name's length coming out, so it is set anew
        // for each value.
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
    if (key) RegCloseKey(key);
    std::string error;
    if (ok && !WriteRestoreRecord(&error)) {
        std::fprintf(stderr, "devsim: %s\n", error.c_str());
        ok = false;
    }
    // A partial list must not remain: with whole_key_ set, Restore would delete the values that
    // were not reached.
    if (!ok) {
        saved_.clear();
        whole_key_ = false;
    }
    return ok;
}

// Does not check that the value was saved; call Save or SaveAll first. A key created here stays
// after Restore, which deals only with values.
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

// Goes on after a failed value, so one failure does not keep the others from being put back.
// Running it again with the same list is harmless, which lets a later command repeat it.
bool SavedSettings::PutBack(const std::u16string& key_path, const std::vector<Value>& values,
                            bool whole_key) {
    HKEY key = OpenKey(key_path, KEY_ALL_ACCESS);
    // No key: nothing of it can differ from an absent value, unless a value was there.
    if (!key) {
        for (const Value& value : values)
            if (value.type) return false;
        return true;
    }
    bool ok = true;
    if (whole_key) {
        // Values that appeared during the command go again.
        std::vector<std::u16string> added;
        // Names are collected first and deleted afterwards, because a deletion shifts the indexes:
        // with a, b and c, deleting index 0 would put c at index 1 and b would be skipped.
        for (DWORD index = 0;; ++index) {
            WCHAR name[kNameChars];
            DWORD chars = kNameChars;
            if (RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            const std::u16string found(name, chars);
            bool kept = false;
            for (const Value& value : values) kept = kept || value.name == found;
            if (!kept) added.push_back(found);
        }
        for (const std::u16string& name : added)
            ok = RegDeleteValueW(key, name.c_str()) == ERROR_SUCCESS && ok;
    }
    for (const Value& value : values) {
        LONG result = ERROR_SUCCESS;
        if (value.type) {
            result = RegSetValueExW(key, value.name.c_str(), 0, *value.type, value.data.data(),
                                    static_cast<DWORD>(value.data.size()));
        } else {
            result = RegDeleteValueW(key, value.name.c_str());
            // Already absent is the wanted state, for instance when the command saved the value
            // but never wrote it.
            if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
        }
        ok = result == ERROR_SUCCESS && ok;
    }
    RegCloseKey(key);
    return ok;
}

bool SavedSettings::Restore() {
    // An empty list still needs work when the whole key was saved, since added values have to go.
    if (saved_.empty() && !whole_key_) return true;
    // On failure saved_ and the record stay as they are, so the destructor or a later command can
    // try again.
    if (!PutBack(key_, saved_, whole_key_)) {
        ReportFault("restore " + ce::ToUtf8(key_),
                    "cannot put back the settings of " + ce::ToUtf8(key_) +
                        " that this command changed for its run" + FullDiskNote(RecordFolder()) +
                        "; the next command on this device root tries again");
        return false;
    }
    saved_.clear();
    whole_key_ = false;
    // The hive is restored before the record shrinks. A process killed in between leaves a record
    // that merely puts the same values back once more.
    Live().erase(std::remove(Live().begin(), Live().end(), this), Live().end());
    std::string error;
    if (!WriteRestoreRecord(&error)) {
        ReportFault("restore record", error);
        return false;
    }
    return true;
}

// Restore returns early when nothing is saved and keeps the object listed when it fails, so the
// pointer is removed here in either case.
SavedSettings::~SavedSettings() {
    Restore();
    // A value that could not be put back stays in the record for the next command.
    Live().erase(std::remove(Live().begin(), Live().end(), this), Live().end());
}

void SetRestoreRecordPath(const std::string& path) {
    RecordPath = path;
}

// A key line is followed by its values. LogEnable as a REG_DWORD of 1 (type 4) becomes "value",
// 4c6f67456e61626c65, 4 and 01000000, separated by tabs, with the data bytes in little-endian
// order.
bool WriteRestoreRecord(std::string* error) {
    if (RecordPath.empty()) return true;
    std::string text = std::string(kRecordFirstLine) + "\n";
    bool any = false;
    for (const SavedSettings* settings : Live()) {
        if (settings->saved_.empty() && !settings->whole_key_) continue;
        any = true;
        text += "key\t" + HexText(settings->key_) + "\t" + (settings->whole_key_ ? "whole" : "values") +
                "\n";
        for (const SavedSettings::Value& value : settings->saved_) {
            if (value.type)
                text += "value\t" + HexText(value.name) + "\t" + std::to_string(*value.type) + "\t" +
                        Hex(value.data.data(), value.data.size()) + "\n";
            else
                text += "absent\t" + HexText(value.name) + "\n";
        }
    }
    // No file means nothing to put back, so a file that is already gone is fine.
    if (!any) {
        if (::unlink(RecordPath.c_str()) != 0 && errno != ENOENT) {
            *error = "cannot remove \"" + RecordPath + "\": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    std::string why;
    if (!WriteOutput(RecordPath, text, &why)) {
        *error = why + " (it records the settings this command changes for its run, before it "
                       "changes them)";
        return false;
    }
    return true;
}

// Parses the whole file before it touches the registry, so a damaged line means that nothing is
// put back.
bool ApplyRestoreRecord(const std::string& path, bool remove, std::string* told,
                        std::string* error) {
    told->clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        *error = "cannot read \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    auto damaged = [&](const std::string& why) {
        *error = "\"" + path + "\" is damaged (" + why +
                 "); it held settings a killed command had changed. Remove it and check them "
                 "with devsim reg export";
        return false;
    };
    // A failed tellg gives -1 and is refused here too.
    if (size < 0 || size > kLargestRecord) return damaged("too large");
    std::string line;
    if (!std::getline(in, line) || line != kRecordFirstLine) return damaged("first line");
    struct Key {
        std::u16string path;
        bool whole = false;
        std::vector<SavedSettings::Value> values;
    };
    std::vector<Key> keys;
    // Starts at 2 because the first line has been read above; the number is used in the damage
    // message.
    for (int number = 2; std::getline(in, line); ++number) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        const std::string where = "line " + std::to_string(number);
        // A key line opens a group, and the value and absent lines after it belong to that group.
        // One that comes before any key line is damage.
        if (fields.size() == 3 && fields[0] == "key") {
            Key key;
            if (!FromHexText(fields[1], &key.path) ||
                (fields[2] != "whole" && fields[2] != "values"))
                return damaged(where);
            key.whole = fields[2] == "whole";
            keys.push_back(std::move(key));
        } else if (!keys.empty() && fields.size() == 4 && fields[0] == "value") {
            SavedSettings::Value value;
            char* end = nullptr;
            const unsigned long type = std::strtoul(fields[2].c_str(), &end, 10);
            // The empty check is needed because strtoul reads "" as 0 and leaves end at the
            // terminator, which would pass as type 0.
            if (!FromHexText(fields[1], &value.name) || fields[2].empty() || *end != '\0' ||
                type > 0xFFFFFFFFul || !FromHex(fields[3], &value.data))
                return damaged(where);
            value.type = static_cast<DWORD>(type);
            keys.back().values.push_back(std::move(value));
        } else if (!keys.empty() && fields.size() == 2 && fields[0] == "absent") {
            SavedSettings::Value value;
            if (!FromHexText(fields[1], &value.name)) return damaged(where);
            keys.back().values.push_back(std::move(value));
        } else {
            return damaged(where);
        }
    }
    for (const Key& key : keys) {
        // Stops at the first key that fails and leaves the file in place, so the next attempt goes
        // through all keys again.
        if (!SavedSettings::PutBack(key.path, key.values, key.whole)) {
            *error = "cannot put back the settings of " + ce::ToUtf8(key.path) +
                     " that an earlier command had changed for its run (recorded in \"" + path +
                     "\")";
            return false;
        }
        std::string names;
        for (const SavedSettings::Value& value : key.values)
            names += (names.empty() ? "" : ", ") + ce::ToUtf8(value.name);
        if (!told->empty()) *told += "; ";
        *told += ce::ToUtf8(key.path) + (key.whole ? " (the whole key)" : "") + ": " + names;
    }
    if (remove && ::unlink(path.c_str()) != 0) {
        *error = "cannot remove \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    // An empty text tells the caller that there was no record, so a record without keys needs a
    // text of its own.
    if (told->empty()) *told = "(nothing)";
    return true;
}

}  // namespace devsim
