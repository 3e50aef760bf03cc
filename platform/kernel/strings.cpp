// Wide-string helpers on 16-bit units and the UTF-16 <-> UTF-8 conversions between driver
// text and host text. Invalid input (a lone surrogate, a broken UTF-8 sequence) becomes
// U+FFFD instead of being dropped or passed through.
#include "ce/strings.h"

#include <cstdint>

namespace ce {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char16_t kHighSurrogateFirst = 0xD800;
constexpr char16_t kLowSurrogateFirst = 0xDC00;
constexpr char16_t kLowSurrogateLast = 0xDFFF;

bool IsHighSurrogate(char32_t u) {
    return u >= kHighSurrogateFirst && u < kLowSurrogateFirst;
}
bool IsLowSurrogate(char32_t u) {
    return u >= kLowSurrogateFirst && u <= kLowSurrogateLast;
}
bool IsSurrogate(char32_t u) {
    return u >= kHighSurrogateFirst && u <= kLowSurrogateLast;
}

// Upper case of ASCII and Latin-1 letters; everything else is returned unchanged.
// U+00F7 (division sign) is no letter; U+00FF and U+00DF have no upper case in Latin-1.
char16_t FoldUnit(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(kHighSurrogateFirst + (cp >> 10)));
        out.push_back(static_cast<char16_t>(kLowSurrogateFirst + (cp & 0x3FF)));
    }
}

}  // namespace

size_t WcsLen(const WCHAR* s) {
    if (s == nullptr) return 0;
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

int WcsNCmp(const WCHAR* a, const WCHAR* b, size_t count) {
    if (count == 0 || a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    for (size_t i = 0; i < count; ++i) {
        // Code units compare as unsigned 16-bit values; a terminator in one string ends
        // the comparison there, so "ab" and "ab\0zz" are equal.
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return 0;
}

int WcsCmp(const WCHAR* a, const WCHAR* b) {
    return WcsNCmp(a, b, SIZE_MAX);
}

int WcsICmp(const WCHAR* a, const WCHAR* b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    for (size_t i = 0;; ++i) {
        const char16_t fa = FoldUnit(a[i]);
        const char16_t fb = FoldUnit(b[i]);
        if (fa != fb) return fa < fb ? -1 : 1;
        if (fa == 0) return 0;
    }
}

size_t WcsCopy(WCHAR* dest, size_t capacity, const WCHAR* src) {
    if (dest == nullptr || capacity == 0) return 0;
    size_t n = 0;
    if (src != nullptr) {
        while (n + 1 < capacity && src[n] != 0) {
            dest[n] = src[n];
            ++n;
        }
    }
    dest[n] = 0;
    return n;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            u = 0x10000 + ((u - kHighSurrogateFirst) << 10) + (text[i + 1] - kLowSurrogateFirst);
            ++i;
        } else if (IsSurrogate(u)) {
            u = kReplacement;  // a surrogate without its partner
        }
        AppendUtf8(out, u);
    }
    return out;
}

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the first continuation byte, which rules out
        // overlong forms, encoded surrogates and values above U+10FFFF.
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;
        char32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        // A broken sequence is replaced by one U+FFFD covering its valid prefix; the byte
        // that broke it starts the next sequence.
        size_t used = 1;
        bool ok = true;
        for (; used < length; ++used) {
            if (i + used >= n) {
                ok = false;
                break;
            }
            const auto next = static_cast<uint8_t>(text[i + used]);
            const uint8_t lo = used == 1 ? low : 0x80;
            const uint8_t hi = used == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        i += used;
        AppendUtf16(out, ok && cp <= kMaxCodePoint ? cp : kReplacement);
    }
    return out;
}

std::u16string FoldCase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = FoldUnit(c);
    return out;
}

}  // namespace ce
