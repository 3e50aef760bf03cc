// Reader of .reg text. The file is decoded to UTF-8 first (byte-order marks, UTF-16LE),
// then read line by line:
//   header      "Windows Registry Editor Version 5.00" or "REGEDIT4"
//   section     [ROOT\Key\Path]  or  [-ROOT\Key\Path]
//   value       "name"=...  or  @=...  with  "text", -, dword:XXXXXXXX, hex:, hex(N):
//   comment     ; ...   (also after a value or a section on the same line)
// Hex lists continue on the next line after a trailing backslash. In REGEDIT4 files the
// strings of hex(2) and hex(7) values are 8-bit text; they are widened to UTF-16.
#include "registry/regfile_parser.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "ce/registry.h"
#include "ce/strings.h"
#include "registry/names.h"

namespace ce::registry {
namespace {

// Turns .reg text into a list of sections with their value changes, without touching the hive.
// ParseRegText settles the encoding and hands UTF-8 to Parser, whose constructor cuts it into
// lines and whose Run checks the header and sends each line on by its first character.
// ParseSection appends a section and ParseValue adds to the last one, so the order of the text
// matters. Small readers such as ReadHex take a view by reference and cut off what they have read.
// line_ is shared state: ParseHexList moves it forward over continuation lines, and error messages
// are numbered from it.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr size_t kMaxDwordDigits = 8;
constexpr size_t kMaxTypeDigits = 8;
constexpr size_t kMaxByteDigits = 2;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

void SkipBlanks(std::string_view& s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// True when only blanks or a comment remain.
bool AtEnd(std::string_view s) {
    SkipBlanks(s);
    return s.empty() || s.front() == ';';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 1..max_digits hex digits; nullopt when there is none or too many follow.
std::optional<uint32_t> ReadHex(std::string_view& s, size_t max_digits) {
    uint32_t value = 0;
    size_t digits = 0;
    while (!s.empty() && HexDigit(s.front()) >= 0) {
        // Eight digits fill the 32 bits of value exactly, so the limit also keeps the shift below
        // from losing digits. On failure some digits are already gone from s, so callers give up
        // instead of trying another form.
        if (++digits > max_digits) return std::nullopt;
        value = (value << 4) | static_cast<uint32_t>(HexDigit(s.front()));
        s.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    return value;
}

// The prefix must be given in lower case, as just s is folded. On a mismatch s is left untouched,
// so ParseValue can try one form after another.
bool ConsumePrefixNoCase(std::string_view& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    s.remove_prefix(prefix.size());
    return true;
}

bool ValidUtf8(std::string_view line) {
    // Pure ASCII passes without conversion. Any other line has to come back from UTF-16 byte for
    // byte, so a malformed sequence that decoding replaces or drops is refused here rather than
    // stored altered.
    for (unsigned char c : line)
        if (c >= 0x80) return ToUtf8(FromUtf8(line)) == line;
    return true;
}

std::string TrimRight(std::string_view s) {
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

void AppendUnit(std::vector<BYTE>& bytes, char16_t unit) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
}

// One pass over the lines of a decoded file, collecting sections into *sections and
// stopping with a message at the first line that does not fit the format.
class Parser {
  public:
    // The lines are views into text and source_ is a reference, so both must outlive the parser.
    // Even empty text gives one empty line, which lets Run read lines_[0] unchecked.
    Parser(std::string_view text, const std::string& source, std::vector<RegSection>* sections,
           std::string* error)
        : source_(source), sections_(sections), error_(error) {
        size_t start = 0;
        while (true) {
            const size_t end = text.find('\n', start);
            std::string_view line = text.substr(
                start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    bool Run() {
        // The header has to be the first line, with nothing before it; blanks after it are
        // tolerated. It also decides how ParseValue reads hex(2) and hex(7).
        const std::string header = TrimRight(lines_[0]);
        if (header == kHeader5) {
            regedit4_ = false;
        } else if (header == kHeader4) {
            regedit4_ = true;
        } else {
            return Fail(0, "expected 'Windows Registry Editor Version 5.00' or 'REGEDIT4'");
        }
        // line_ is a member and not a loop variable because ParseHexList advances it; the loop
        // then goes on after the last continuation line.
        for (line_ = 1; line_ < lines_.size(); ++line_) {
            std::string_view rest = lines_[line_];
            if (!ValidUtf8(rest)) return Fail(line_, "expected UTF-8 text");
            SkipBlanks(rest);
            if (rest.empty() || rest.front() == ';') continue;
            if (rest.front() == '[') {
                if (!ParseSection(rest.substr(1))) return false;
            } else if (rest.front() == '"' || rest.front() == '@') {
                if (!ParseValue(rest)) return false;
            } else {
                return Fail(line_, "expected a [key] section, a value or a comment");
            }
        }
        return true;
    }

  private:
    // Takes a line index counted from 0 and prints it counted from 1. It returns false so that a
    // caller can report and stop in one statement.
    bool Fail(size_t line, const std::string& what) {
        if (error_ != nullptr) *error_ = source_ + ":" + std::to_string(line + 1) + ": " + what;
        return false;
    }

    bool ParseSection(std::string_view rest) {
        RegSection section;
        if (!rest.empty() && rest.front() == '-') {
            section.remove = true;
            rest.remove_prefix(1);
        }
        const size_t close = rest.rfind(']');
        if (close == std::string_view::npos)
            return Fail(line_, "expected ']' at the end of the key");
        if (!AtEnd(rest.substr(close + 1)))
            return Fail(line_, "expected the end of the line after ']'");
        // Converted before it is split, because the length limits count UTF-16 units, not UTF-8
        // bytes.
        const std::u16string path = FromUtf8(rest.substr(0, close));

        const size_t separator = path.find(u'\\');
        const std::u16string root_name = path.substr(0, separator);
        const RootKey* root = RootByName(root_name);
        if (root == nullptr)
            return Fail(line_, "expected a root key such as HKEY_LOCAL_MACHINE, found '" +
                                   ToUtf8(root_name) + "'");
        section.root_id = root->id;
        if (separator != std::u16string::npos) {
            std::u16string_view below(path);
            below.remove_prefix(separator + 1);
            // One trailing backslash is allowed, as in key paths passed to the calls.
            if (!below.empty() && below.back() == u'\\') below.remove_suffix(1);
            // Tells apart two cases that both leave nothing: "HKLM\" ends right after the
            // separator and names the root, while "HKLM\\" held one more backslash, now stripped,
            // and so has an empty name.
            if (below.empty() && path.size() > separator + 1)
                return Fail(line_, "expected a key name after '\\'");
            while (!below.empty()) {
                const size_t end = below.find(u'\\');
                const std::u16string_view name = below.substr(0, end);
                if (name.empty()) return Fail(line_, "expected a key name after '\\'");
                if (name.size() > kMaxKeyNameChars)
                    return Fail(line_, "expected a key name of at most 255 characters");
                if (!ValidKeyName(name))
                    return Fail(line_, "expected a key name without control characters");
                section.path.emplace_back(name);
                if (end == std::u16string_view::npos) break;
                below.remove_prefix(end + 1);
                // A separator that is still last after the strip above means a doubled one at the
                // end, as in "HKLM\A\\"; without this test the loop would end quietly and accept
                // it.
                if (below.empty()) return Fail(line_, "expected a key name after '\\'");
            }
        }
        // Apply starts from root_id and deletes where the path ends, so an empty path would delete
        // the root's own row and everything below it.
        if (section.remove && section.path.empty())
            return Fail(line_, "expected a key below the root: '" + std::string(root->name) +
                                   "' cannot be deleted");
        sections_->push_back(std::move(section));
        return true;
    }

    // Reads a quoted string at the start of `rest` (which starts with '"'), with the
    // escapes \\ and \".
    bool ParseQuoted(std::string_view& rest, std::u16string* text, const char* what) {
        rest.remove_prefix(1);
        std::string bytes;
        while (true) {
            if (rest.empty())
                return Fail(line_, std::string("expected '\"' at the end of the ") + what);
            // Works on UTF-8 bytes: those of a multi-byte character are all 0x80 or above, so none
            // of them can be mistaken for a quote or a backslash.
            const char c = rest.front();
            rest.remove_prefix(1);
            if (c == '"') break;
            if (c == '\\') {
                // Windows paths need doubled backslashes: "C:\\a" gives C:\a, and "C:\a" is an
                // error rather than a guess.
                if (rest.empty() || (rest.front() != '\\' && rest.front() != '"'))
                    return Fail(line_,
                                "expected '\\\\' or '\\\"' after '\\' in the " + std::string(what));
                bytes.push_back(rest.front());
                rest.remove_prefix(1);
                continue;
            }
            bytes.push_back(c);
        }
        *text = FromUtf8(bytes);
        return true;
    }

    bool ParseValue(std::string_view rest) {
        if (sections_->empty())
            return Fail(line_, "expected a [key] section before the first value");
        RegSection& section = sections_->back();
        // A section to be deleted takes no values, as Apply moves on right after the delete and
        // would silently ignore them.
        if (section.remove)
            return Fail(line_, "expected a [key] section: a [-key] section has no values");

        RegValueChange change;
        // @ leaves change.name empty, and so does "", so both address the same value.
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else {
            if (!ParseQuoted(rest, &change.name, "value name")) return false;
            if (change.name.size() > kMaxValueNameChars)
                return Fail(line_, "expected a value name of at most 16383 characters");
            if (!ValidValueName(change.name))
                return Fail(line_, "expected a value name without control characters");
        }
        SkipBlanks(rest);
        if (rest.empty() || rest.front() != '=')
            return Fail(line_, "expected '=' after value name");
        rest.remove_prefix(1);
        SkipBlanks(rest);

        if (!rest.empty() && rest.front() == '"') {
            std::u16string text;
            if (!ParseQuoted(rest, &text, "string")) return false;
            if (!AtEnd(rest)) return Fail(line_, "expected the end of the line after the string");
            change.type = REG_SZ;
            // Stored with its terminating zero: "ab" becomes 61 00 62 00 00 00, and "" becomes 00
            // 00.
            for (char16_t unit : text) AppendUnit(change.data, unit);
            AppendUnit(change.data, 0);
        } else if (!rest.empty() && rest.front() == '-') {
            if (!AtEnd(rest.substr(1)))
                return Fail(line_, "expected the end of the line after '-'");
            change.remove = true;
        } else if (ConsumePrefixNoCase(rest, "dword:")) {
            // Short forms are accepted: dword:1f becomes 1F 00 00 00. No blank may follow the
            // colon, since ReadHex needs a digit at once.
            const std::optional<uint32_t> value = ReadHex(rest, kMaxDwordDigits);
            if (!value) return Fail(line_, "expected up to 8 hex digits after 'dword:'");
            if (!AtEnd(rest))
                return Fail(line_, "expected the end of the line after the dword value");
            change.type = REG_DWORD;
            for (int shift = 0; shift < 32; shift += 8)
                change.data.push_back(static_cast<BYTE>(*value >> shift));
        } else if (ConsumePrefixNoCase(rest, "hex")) {
            change.type = REG_BINARY;
            if (!rest.empty() && rest.front() == '(') {
                rest.remove_prefix(1);
                // The type number is hex, so hex(10) is type 16, and it is stored without a check
                // against the known types.
                const std::optional<uint32_t> type = ReadHex(rest, kMaxTypeDigits);
                if (!type || rest.empty() || rest.front() != ')')
                    return Fail(line_, "expected a hex type number and ')' after 'hex('");
                rest.remove_prefix(1);
                change.type = *type;
            }
            if (rest.empty() || rest.front() != ':') return Fail(line_, "expected ':' after 'hex'");
            rest.remove_prefix(1);
            if (!ParseHexList(rest, &change.data)) return false;
            // Each 8-bit character becomes one unit: 41 42 00 turns into 41 00 42 00 00 00. Other
            // types keep their bytes as listed.
            if (regedit4_ && (change.type == REG_EXPAND_SZ || change.type == REG_MULTI_SZ)) {
                std::vector<BYTE> wide;
                for (BYTE b : change.data) AppendUnit(wide, b);
                change.data = std::move(wide);
            }
        } else {
            return Fail(line_, "expected a string, dword:, hex: or '-' after '='");
        }
        section.values.push_back(std::move(change));
        return true;
    }

    // Bytes separated by commas; a backslash at the end of a line continues the list on
    // the next one.
    bool ParseHexList(std::string_view rest, std::vector<BYTE>* bytes) {
        bool after_comma = false;
        while (true) {
            SkipBlanks(rest);
            // An empty list is valid and gives a value with no data. After a comma a byte is still
            // owed, so a blank or comment line following a continuation is an error there.
            if (rest.empty() || rest.front() == ';') {
                if (after_comma) return Fail(line_, "expected a hex byte after ','");
                return true;
            }
            if (rest.front() == '\\') {
                if (!AtEnd(rest.substr(1)))
                    return Fail(line_, "expected the end of the line after '\\'");
                if (line_ + 1 >= lines_.size())
                    return Fail(line_, "expected a continuation line after '\\'");
                // Moves the parser itself on, so that messages name the continuation line and Run
                // does not read it again. Run's encoding check has not reached this line yet, so
                // it is repeated here.
                rest = lines_[++line_];
                if (!ValidUtf8(rest)) return Fail(line_, "expected UTF-8 text");
                continue;
            }
            const std::optional<uint32_t> byte = ReadHex(rest, kMaxByteDigits);
            // Refuses "1g" as a bad byte instead of reading 1 and complaining about a comma. The
            // cast matters because isalnum is undefined for negative char values.
            if (!byte || (!rest.empty() && std::isalnum(static_cast<unsigned char>(rest.front()))))
                return Fail(line_, "expected a hex byte");
            bytes->push_back(static_cast<BYTE>(*byte));
            SkipBlanks(rest);
            if (AtEnd(rest)) return true;
            // After a byte, a continuation backslash needs a comma before it: "01,\" goes on,
            // "01\" fails here.
            if (rest.front() != ',') return Fail(line_, "expected ',' between hex bytes");
            rest.remove_prefix(1);
            after_comma = true;
        }
    }

    const std::string& source_;
    std::vector<RegSection>* sections_;
    std::string* error_;
    std::vector<std::string_view> lines_;
    size_t line_ = 0;
    bool regedit4_ = false;
};

}  // namespace

bool ParseRegText(std::string_view text, const std::string& source_name,
                  std::vector<RegSection>* sections, std::string* error) {
    sections->clear();
    std::string decoded;
    if (text.substr(0, kUtf16LeBom.size()) == kUtf16LeBom) {
        text.remove_prefix(kUtf16LeBom.size());
        // Rounds down, so an odd last byte is left out; the rest is still decoded, because the
        // message below needs its line count.
        std::u16string wide(text.size() / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i)
            wide[i] = static_cast<char16_t>(static_cast<uint8_t>(text[2 * i]) |
                                            (static_cast<uint8_t>(text[2 * i + 1]) << 8));
        decoded = ToUtf8(wide);
        if (text.size() % 2 != 0) {
            const size_t lines =
                1 + static_cast<size_t>(std::count(decoded.begin(), decoded.end(), '\n'));
            if (error != nullptr)
                *error = source_name + ":" + std::to_string(lines) +
                         ": expected UTF-16LE text (an even number of bytes)";
            return false;
        }
        // text now points into decoded, which is declared outside the branches so that it outlives
        // the parser's line views.
        text = decoded;
    } else if (text.substr(0, kUtf16BeBom.size()) == kUtf16BeBom) {
        if (error != nullptr)
            *error = source_name + ":1: expected UTF-8 or UTF-16LE text, not UTF-16BE";
        return false;
    } else if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        text.remove_prefix(kUtf8Bom.size());
    } else if (text.size() >= 2 && (text[0] == '\0') != (text[1] == '\0')) {
        // A file starts with a text character; a zero byte beside it is the other half of
        // a 16-bit character, which only a byte-order mark says how to read.
        if (error != nullptr)
            *error = source_name +
                     ":1: expected UTF-8 text, or UTF-16LE text with a byte-order mark; this "
                     "file looks like UTF-16 without one (save it as UTF-8, or as UTF-16LE "
                     "with a byte-order mark)";
        return false;
    }
    Parser parser(text, source_name, sections, error);
    if (parser.Run()) return true;
    // Drops the sections read before the error, so a caller cannot apply half a file.
    sections->clear();
    return false;
}

}  // namespace ce::registry
