// Registry names: roots, limits, key paths and folded lookup forms.
#include "registry/names.h"

#include <bit>
#include <cstring>

#include "ce/strings.h"

namespace ce::registry {

// Decides which key and value names are acceptable and turns them into the forms used for lookup
// and storage. SplitKeyPath cuts a path and passes each piece through ValidKeyName, which shares
// its character checks with ValidValueName. The root lookups scan one static table, so the
// pointers they return stay valid while the program runs. NameBytes and NameFromBytes copy code
// units as raw memory, hence the check for a little-endian machine here, while FoldedKey writes
// its bytes one by one, high byte first.
static_assert(std::endian::native == std::endian::little,
              "stored names and string values are little-endian UTF-16");

namespace {

constexpr char16_t kSeparator = u'\\';
constexpr char16_t kFirstPrintable = 0x20;

bool HasControlCharacter(std::u16string_view name) {
    for (char16_t c : name)
        if (c < kFirstPrintable) return true;
    return false;
}

// A high surrogate not followed by a low one, or a low one without a high one before it.
bool HasLoneSurrogate(std::u16string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A valid pair is stepped over as a whole, so its low half is not met on its own: D83D
            // DE00 passes, D83D 0041 fails, and so does a high half in last place.
            if (i + 1 == name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return true;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// Names that a .reg file cannot carry: it is UTF-8 text without control characters.
bool Unwritable(std::u16string_view name) {
    return HasControlCharacter(name) || HasLoneSurrogate(name);
}

}  // namespace

const std::vector<RootKey>& RootKeys() {
    static const std::vector<RootKey> roots = {
        {kClassesRootId, HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},
        {kCurrentUserId, HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
        {kLocalMachineId, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},
        {kUsersId, HKEY_USERS, "HKEY_USERS", "HKU"},
    };
    return roots;
}

const RootKey* RootById(int64_t id) {
    for (const RootKey& root : RootKeys())
        if (root.id == id) return &root;
    return nullptr;
}

const RootKey* RootByHandle(HKEY handle) {
    for (const RootKey& root : RootKeys())
        if (root.handle == handle) return &root;
    return nullptr;
}

const RootKey* RootByName(std::u16string_view name) {
    // Both sides are folded and the whole name has to match, so the caller cuts off the path below
    // the root first.
    const std::u16string folded = FoldCase(name);
    for (const RootKey& root : RootKeys()) {
        if (folded == FoldCase(FromUtf8(root.name)) ||
            folded == FoldCase(FromUtf8(root.short_name)))
            return &root;
    }
    return nullptr;
}

bool ReadCallerString(LPCWSTR text, size_t max_chars, std::u16string* out) {
    out->clear();
    for (size_t i = 0; text[i] != 0; ++i) {
        // The terminator is tested before the limit, so with max_chars 3 "abc" passes and "abcd"
        // fails at index 3, with "abc" left in *out.
        if (i == max_chars) return false;
        out->push_back(text[i]);
    }
    return true;
}

bool ValidKeyName(std::u16string_view name) {
    return !name.empty() && name.size() <= kMaxKeyNameChars && !Unwritable(name) &&
           name.find(kSeparator) == std::u16string_view::npos;
}

// Unlike a key name, a value name may be empty, which .reg text writes as @, and may contain
// backslashes.
bool ValidValueName(std::u16string_view name) {
    return name.size() <= kMaxValueNameChars && !Unwritable(name);
}

LONG SplitKeyPath(std::u16string_view path, std::vector<std::u16string>* names) {
    names->clear();
    if (!path.empty() && path.front() == kSeparator) path.remove_prefix(1);
    if (!path.empty() && path.back() == kSeparator) path.remove_suffix(1);
    if (path.empty()) return ERROR_SUCCESS;
    size_t start = 0;
    while (true) {
        const size_t end = path.find(kSeparator, start);
        const std::u16string_view name = path.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (!ValidKeyName(name)) {
            names->clear();
            return ERROR_INVALID_PARAMETER;
        }
        names->emplace_back(name);
        if (end == std::u16string_view::npos) return ERROR_SUCCESS;
        start = end + 1;
    }
}

std::string FoldedKey(std::u16string_view name) {
    const std::u16string folded = FoldCase(name);
    std::string bytes;
    bytes.reserve(folded.size() * 2);
    // U+00FF becomes 00 FF and U+0100 becomes 01 00, which compare in that order byte by byte; low
    // byte first would give FF 00 and 00 01 and reverse them.
    for (char16_t c : folded) {
        bytes.push_back(static_cast<char>(c >> 8));
        bytes.push_back(static_cast<char>(c & 0xFF));
    }
    return bytes;
}

std::string NameBytes(std::u16string_view name) {
    return std::string(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(char16_t));
}

std::u16string NameFromBytes(const void* bytes, size_t size) {
    // An odd last byte is dropped: 5 bytes give 2 units. An empty name skips the copy, since
    // memcpy must not be given a null pointer even for zero bytes.
    std::u16string name(size / sizeof(char16_t), u'\0');
    if (!name.empty()) std::memcpy(name.data(), bytes, name.size() * sizeof(char16_t));
    return name;
}

}  // namespace ce::registry
