// Wide-string helpers for driver code, where WCHAR is 16 bits (char16_t) as on the
// device, and conversions to and from UTF-8 for the host side.
//
//   if (ce::WcsNCmp(buffer, u"Pellora MX", 256) != 0) return 1;
//   std::string text = ce::ToUtf8(buffer);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ce/types.h"

namespace ce {

size_t WcsLen(const WCHAR* s);
// wcsncmp on 16-bit characters: compares code units, stops at the first terminating zero.
int WcsNCmp(const WCHAR* a, const WCHAR* b, size_t count);
int WcsCmp(const WCHAR* a, const WCHAR* b);
// Case-insensitive comparison (ASCII and Latin-1 letters fold).
int WcsICmp(const WCHAR* a, const WCHAR* b);
// Copies with truncation; always terminates when capacity > 0. Returns the length copied.
size_t WcsCopy(WCHAR* dest, size_t capacity, const WCHAR* src);

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// Folds ASCII and Latin-1 letters to upper case, for case-insensitive names.
std::u16string FoldCase(std::u16string_view text);

}  // namespace ce
