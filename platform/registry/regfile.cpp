// .reg import and export over the current hive. An import parses the whole text first and
// applies it in one transaction, so a file is applied entirely or not at all. The export
// writes every key in path order (parents before children, siblings by folded name) in the
// form the reader takes back.
#include "ce/regfile.h"

#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>

#include "ce/registry.h"
#include "ce/strings.h"
#include "registry/names.h"
#include "registry/regfile_parser.h"
#include "registry/registry_state.h"

namespace ce::registry {
namespace {

// Lines of hex lists are wrapped so that no line, its continuation backslash included,
// is longer than this; continuation lines are indented by two spaces.
constexpr size_t kExportColumns = 80;
constexpr std::string_view kContinuationIndent = "  ";

LONG Apply(HiveStore& hive, const std::vector<RegSection>& sections) {
    HiveTransaction transaction(hive);
    if (transaction.status() != ERROR_SUCCESS) return transaction.status();
    for (const RegSection& section : sections) {
        int64_t id = section.root_id;
        if (section.remove) {
            LONG rc = ERROR_SUCCESS;
            for (const std::u16string& name : section.path) {
                rc = hive.FindChild(id, name, &id);
                if (rc != ERROR_SUCCESS) break;
            }
            if (rc == ERROR_FILE_NOT_FOUND) continue;  // nothing to delete
            if (rc == ERROR_SUCCESS) rc = hive.DeleteTree(id);
            if (rc != ERROR_SUCCESS) return rc;
            continue;
        }
        for (const std::u16string& name : section.path) {
            if (const LONG rc = hive.CreateChild(id, name, &id); rc != ERROR_SUCCESS) return rc;
        }
        for (const RegValueChange& change : section.values) {
            LONG rc;
            if (change.remove) {
                rc = hive.DeleteValue(id, change.name);
                if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
            } else {
                rc = hive.SetValue(id, change.name, change.type, change.data.data(),
                                   change.data.size());
            }
            if (rc != ERROR_SUCCESS) return rc;
        }
    }
    return transaction.Commit();
}

std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (char c : ToUtf8(text)) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The text of a REG_SZ value when it can be written as "text" and read back unchanged:
// one terminating zero, no other zero, no control character, no lone surrogate.
bool PlainString(const std::vector<BYTE>& data, std::u16string* text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    const size_t units = data.size() / 2 - 1;
    text->clear();
    for (size_t i = 0; i <= units; ++i) {
        const auto unit = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (i == units) return unit == 0 && FromUtf8(ToUtf8(*text)) == *text;
        if (unit < 0x20) return false;
        text->push_back(unit);
    }
    return false;
}

std::string HexPrefix(DWORD type) {
    if (type == REG_BINARY) return "hex:";
    std::ostringstream out;
    out << "hex(" << std::hex << type << "):";
    return out.str();
}

void WriteHexValue(std::string& out, const std::string& head, DWORD type,
                   const std::vector<BYTE>& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string line = head + HexPrefix(type);
    for (size_t i = 0; i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        std::string token{kDigits[data[i] >> 4], kDigits[data[i] & 0xF]};
        if (!last) token.push_back(',');
        // A line that goes on ends in a backslash, which must fit as well.
        const size_t room = last ? kExportColumns : kExportColumns - 1;
        if (line.size() + token.size() > room && line.size() > kContinuationIndent.size()) {
            out += line + "\\\n";
            line = kContinuationIndent;
        }
        line += token;
    }
    out += line + "\n";
}

void WriteValue(std::string& out, const StoredValue& value) {
    const std::string head = (value.name.empty() ? std::string("@") : Quoted(value.name)) + "=";
    std::u16string text;
    if (value.type == REG_SZ && PlainString(value.data, &text)) {
        out += head + Quoted(text) + "\n";
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        const uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                (static_cast<uint32_t>(value.data[3]) << 24);
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", number);
        out += head + "dword:" + digits + "\n";
    } else {
        WriteHexValue(out, head, value.type, value.data);
    }
}

LONG WriteKey(std::string& out, HiveStore& hive, int64_t id, const std::string& path,
              bool is_root) {
    std::vector<StoredValue> values;
    if (const LONG rc = hive.Values(id, &values); rc != ERROR_SUCCESS) return rc;
    // A root always exists; it is written only when it holds values.
    if (!is_root || !values.empty()) {
        out += "[" + path + "]\n";
        for (const StoredValue& value : values) WriteValue(out, value);
        out += "\n";
    }
    std::vector<StoredKey> children;
    if (const LONG rc = hive.Children(id, &children); rc != ERROR_SUCCESS) return rc;
    for (const StoredKey& child : children) {
        if (const LONG rc = WriteKey(out, hive, child.id, path + "\\" + ToUtf8(child.name), false);
            rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace

namespace {

// A .reg file is read whole before any of it applies; none that describes a device comes
// near this, so anything larger is refused instead of filling memory.
constexpr size_t kLargestRegFile = 16 * 1024 * 1024;

// The file's text, read as a stream up to the bound (a device or FIFO has no size to ask).
bool ReadRegFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error != nullptr) *error = path + ": cannot open the file";
        return false;
    }
    text->clear();
    char buffer[65536];
    while (file) {
        file.read(buffer, sizeof buffer);
        text->append(buffer, static_cast<size_t>(file.gcount()));
        if (text->size() > kLargestRegFile) {
            if (error != nullptr)
                *error = path + ": larger than " + std::to_string(kLargestRegFile >> 20) +
                         " MiB, which no registry file is";
            return false;
        }
    }
    if (file.bad()) {
        if (error != nullptr) *error = path + ": cannot read the file";
        return false;
    }
    return true;
}

bool ApplySections(const std::vector<RegSection>& sections, const std::string& source_name,
                   std::string* error) {
    LockedHive locked = LockHive();
    HiveStore* hive = locked.store();
    if (hive == nullptr) {
        if (error != nullptr) *error = source_name + ": no registry hive is open";
        return false;
    }
    if (Apply(*hive, sections) != ERROR_SUCCESS) {
        if (error != nullptr)
            *error = source_name + ": cannot write the registry: " + hive->LastError();
        return false;
    }
    return true;
}

}  // namespace

bool ImportRegText(std::string_view text, const std::string& source_name, std::string* error) {
    std::vector<RegSection> sections;
    if (!ParseRegText(text, source_name, &sections, error)) return false;
    return ApplySections(sections, source_name, error);
}

bool ImportRegFile(const std::string& path, std::string* error) {
    return ImportRegFiles({path}, error);
}

bool ImportRegFiles(const std::vector<std::string>& paths, std::string* error) {
    std::vector<RegSection> sections;
    std::string names;
    try {
        for (const std::string& path : paths) {
            std::string text;
            if (!ReadRegFile(path, &text, error)) return false;
            std::vector<RegSection> file_sections;
            if (!ParseRegText(text, path, &file_sections, error)) return false;
            sections.insert(sections.end(), file_sections.begin(), file_sections.end());
            names += (names.empty() ? "" : ", ") + path;
        }
    } catch (const std::bad_alloc&) {
        if (error != nullptr) *error = "not enough memory to read " + (names.empty() ? paths.front() : names);
        return false;
    }
    if (paths.empty()) return true;
    return ApplySections(sections, names, error);
}

bool ExportRegText(std::string* text, std::string* error) {
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    LockedHive locked = LockHive();
    HiveStore* hive = locked.store();
    bool complete = true;
    if (hive != nullptr) {
        for (const RootKey& root : RootKeys()) {
            if (WriteKey(out, *hive, root.id, root.name, true) != ERROR_SUCCESS) {
                if (error != nullptr) *error = "cannot read the registry: " + hive->LastError();
                // Said in the text itself, so that a short export is not taken for the hive.
                out += "; export incomplete: " + hive->LastError() + "\n";
                complete = false;
                break;
            }
        }
    }
    if (text != nullptr) *text = std::move(out);
    return complete;
}

std::string ExportRegText() {
    std::string text;
    ExportRegText(&text, nullptr);
    return text;
}

}  // namespace ce::registry
