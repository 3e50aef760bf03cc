// The printf-style formatter behind NKDbgPrintfW and the drivers' swprintf-style names.
//
// A conversion is  % [flags -0+ #] [width or *] [.precision or .*] [h | l | ll] type  with
// type one of u d i x X s c %. As on the target, "long" is 32 bits, so "%lu" reads a
// DWORD; "ll" reads 64 bits. "%s" and "%ls" take a wide string, "%hs" a narrow one, and a
// null string prints "(null)". Anything else after a '%' is copied to the output as it
// stands, so a mistaken format shows up in the text instead of consuming arguments.
#include "ce/format.h"

#include <cstdint>
#include <cstring>

#include "ce/strings.h"

namespace ce {
namespace {

// The argument's size, chosen by the h, l or ll before the type letter. kDefault and kLong read
// the same 32 bits for integers; for %s only kShort makes a difference, selecting a narrow string.
enum class Length { kDefault, kShort, kLong, kLongLong };

// One parsed conversion. FormatInto starts each '%' with a fresh one, so no flag, width or
// precision carries over to the next.
struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    int precision = -1;  // -1: none given
    Length length = Length::kDefault;
};

void Pad(std::u16string& out, size_t count, char16_t fill) {
    out.append(count, fill);
}

// Writes `body` (digits or text) with an optional sign/prefix, justified to the width.
void Emit(std::u16string& out, const Conversion& conv, std::u16string_view prefix,
          std::u16string_view body, bool zero_pad_allowed) {
    const size_t length = prefix.size() + body.size();
    const size_t width = conv.width > 0 ? static_cast<size_t>(conv.width) : 0;
    // The comparison comes first because the subtraction is unsigned: text longer than the width
    // would wrap to a huge fill. The width is a minimum and never truncates.
    const size_t fill = width > length ? width - length : 0;
    // Tested before the zero flag, so '-' wins when both are given and the fill goes on the right
    // as spaces.
    if (conv.left) {
        out.append(prefix);
        out.append(body);
        Pad(out, fill, u' ');
    } else if (conv.zero && zero_pad_allowed) {
        // The prefix goes ahead of the zeros, so -5 with "%04d" gives "-005" and 255 with "%#06x"
        // gives "0x00ff".
        out.append(prefix);
        Pad(out, fill, u'0');
        out.append(body);
    } else {
        Pad(out, fill, u' ');
        out.append(prefix);
        out.append(body);
    }
}

// Converts a magnitude only; the caller supplies any sign or 0x through Emit. The precision is a
// minimum digit count, so 7 with precision 3 gives "007".
std::u16string Digits(uint64_t value, unsigned base, bool upper, int precision) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The longest result is 20 digits, a 64-bit value in base 10. Zeros asked for by the precision
    // go straight into the string and take no room here.
    char16_t buffer[24];
    size_t n = 0;
    while (value != 0) {
        // The lowest digit comes out first, so the buffer holds the number reversed and is read
        // back from its end.
        buffer[n++] = static_cast<char16_t>(digits[value % base]);
        value /= base;
    }
    std::u16string text;
    // Without a precision zero prints as "0"; with precision 0 it prints nothing.
    const size_t min_digits = precision < 0 ? 1 : static_cast<size_t>(precision);
    if (n < min_digits) text.append(min_digits - n, u'0');
    while (n > 0) text.push_back(buffer[--n]);
    return text;
}

// Takes the list by reference so that each read advances the position FormatInto goes on from.
uint64_t UnsignedArg(va_list& args, Length length) {
    switch (length) {
        case Length::kLongLong:
            return va_arg(args, unsigned long long);
        case Length::kShort:
            // A short arrives promoted to int, so it is read at that size and then cut to 16 bits:
            // 0x12345 with "%hx" prints "2345".
            return static_cast<uint16_t>(va_arg(args, unsigned int));
        default:
            return va_arg(args, unsigned int);
    }
}

int64_t SignedArg(va_list& args, Length length) {
    switch (length) {
        case Length::kLongLong:
            return va_arg(args, long long);
        case Length::kShort:
            // The narrowing brings back the sign of the 16-bit value: 65535 with "%hd" prints
            // "-1".
            return static_cast<int16_t>(va_arg(args, int));
        default:
            return va_arg(args, int);
    }
}

// Walks the format once, copying plain text and parsing each conversion in the fixed order flags,
// width, precision, length, type. Arguments are read in that same order, a '*' width before a '*'
// precision before the value. A null format adds nothing.
void FormatInto(std::u16string& out, const WCHAR* format, va_list& args) {
    if (format == nullptr) return;
    const WCHAR* p = format;
    while (*p != 0) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        // Kept so that an unrecognised conversion can be copied out from its '%'.
        const WCHAR* start = p++;
        Conversion conv;
        // Flags may come in any order and repeat. Leading zeros are taken here, so "%08x" is the
        // zero flag followed by width 8.
        for (;; ++p) {
            if (*p == u'-')
                conv.left = true;
            else if (*p == u'0')
                conv.zero = true;
            else if (*p == u'+')
                conv.plus = true;
            else if (*p == u' ')
                conv.space = true;
            else if (*p == u'#')
                conv.alternate = true;
            else
                break;
        }
        if (*p == u'*') {
            conv.width = va_arg(args, int);
            if (conv.width < 0) {
                conv.left = true;
                // INT32_MIN has no positive counterpart in an int, so negating it would overflow;
                // it becomes no width.
                conv.width = conv.width == INT32_MIN ? 0 : -conv.width;
            }
            ++p;
        } else {
            // Widths beyond what a buffer could hold are clamped rather than overflowed.
            while (*p >= u'0' && *p <= u'9') {
                // The test precedes the multiplication, so the value stops at 999999 at most,
                // while further digits are still skipped.
                if (conv.width < 100000) conv.width = conv.width * 10 + (*p - u'0');
                ++p;
            }
        }
        if (*p == u'.') {
            ++p;
            // A '.' with no digits after it means precision 0, not a missing one.
            conv.precision = 0;
            if (*p == u'*') {
                conv.precision = va_arg(args, int);
                // A negative '*' precision counts as none given, so zero padding stays allowed.
                if (conv.precision < 0) conv.precision = -1;
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    if (conv.precision < 100000) conv.precision = conv.precision * 10 + (*p - u'0');
                    ++p;
                }
            }
        }
        if (*p == u'h') {
            conv.length = Length::kShort;
            ++p;
        } else if (*p == u'l') {
            conv.length = Length::kLong;
            ++p;
            if (*p == u'l') {
                conv.length = Length::kLongLong;
                ++p;
            }
        }

        const WCHAR type = *p;
        switch (type) {
            case u'%':
                out.push_back(u'%');
                ++p;
                break;
            case u'd':
            case u'i': {
                const int64_t value = SignedArg(args, conv.length);
                // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
                // magnitude does not fit in int64_t.
                const uint64_t magnitude =
                    value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
                std::u16string_view sign = value < 0    ? u"-"
                                           : conv.plus  ? u"+"
                                           : conv.space ? u" "
                                                        : u"";
                // An explicit precision turns the zero flag off: 5 with "%08.3d" gives five spaces
                // and "005".
                Emit(out, conv, sign, Digits(magnitude, 10, false, conv.precision),
                     conv.precision < 0);
                ++p;
                break;
            }
            case u'u':
            case u'x':
            case u'X': {
                const uint64_t value = UnsignedArg(args, conv.length);
                const unsigned base = type == u'u' ? 10 : 16;
                std::u16string_view prefix;
                // Zero gets no prefix, so "%#x" prints it as "0".
                if (conv.alternate && value != 0 && base == 16)
                    prefix = type == u'X' ? u"0X" : u"0x";
                Emit(out, conv, prefix, Digits(value, base, type == u'X', conv.precision),
                     conv.precision < 0);
                ++p;
                break;
            }
            case u'c': {
                const char16_t c = static_cast<char16_t>(va_arg(args, int));
                Emit(out, conv, u"", std::u16string_view(&c, 1), false);
                ++p;
                break;
            }
            case u's': {
                std::u16string text;
                if (conv.length == Length::kShort) {
                    const char* s = va_arg(args, const char*);
                    if (s == nullptr) {
                        text = u"(null)";
                    } else {
                        size_t n = 0;
                        // The precision is checked before the character is read, so a string
                        // without a terminator can be printed if the precision bounds it. It
                        // counts bytes here, before the conversion from UTF-8.
                        while ((conv.precision < 0 || n < static_cast<size_t>(conv.precision)) &&
                               s[n] != 0)
                            ++n;
                        text = FromUtf8(std::string_view(s, n));
                    }
                } else {
                    const WCHAR* s = va_arg(args, const WCHAR*);
                    // The replacement text then follows the precision like any other string:
                    // "%.3s" gives "(nu".
                    if (s == nullptr) s = u"(null)";
                    size_t n = 0;
                    while ((conv.precision < 0 || n < static_cast<size_t>(conv.precision)) &&
                           s[n] != 0)
                        ++n;
                    text.assign(s, n);
                }
                Emit(out, conv, u"", text, false);
                ++p;
                break;
            }
            default:
                // Unknown or cut-off conversion: copy it as written, argument untouched.
                if (type != 0) ++p;
                // At the end of the format p stays on the terminator, so the outer loop stops:
                // "50%" prints as "50%".
                out.append(start, static_cast<size_t>(p - start));
                break;
        }
    }
}

}  // namespace

// Works on a copy, which leaves the caller's list where it was. The copy is also a true va_list
// object that FormatInto can take by reference; where va_list is an array type, the parameter
// itself is only a pointer.
std::u16string VFormatW(const WCHAR* format, va_list args) {
    std::u16string out;
    va_list copy;
    va_copy(copy, args);
    FormatInto(out, format, copy);
    va_end(copy);
    return out;
}

std::u16string FormatW(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string out = VFormatW(format, args);
    va_end(args);
    return out;
}

// Returns the length without the terminator, or -1 when the text was cut or there is no buffer to
// write to. The capacity counts characters, not bytes.
int SwPrintf(WCHAR* buffer, size_t capacity, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const std::u16string text = VFormatW(format, args);
    va_end(args);
    if (buffer == nullptr || capacity == 0) return -1;
    // The text fits when it and its terminator do; otherwise the buffer keeps as much as
    // fits, still terminated.
    const bool fits = text.size() < capacity;
    // One place is kept for the terminator: with capacity 4, "abc" fits and returns 3, while
    // "abcd" leaves "abc" and returns -1.
    const size_t n = fits ? text.size() : capacity - 1;
    std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return fits ? static_cast<int>(n) : -1;
}

}  // namespace ce
