// The small printf-style formatter behind NKDbgPrintfW and the drivers' swprintf-style
// uses: %u %d %i %x %X %s (a wide string) %c %%, with a width and zero padding
// ("%04X", "%5d"); "%hs" takes a narrow string. An unknown conversion is copied as text.
//
//   WCHAR name[32];
//   ce::SwPrintf(name, 32, u"DMA_CHANNEL_%d", 2);
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "ce/types.h"

namespace ce {

std::u16string VFormatW(const WCHAR* format, va_list args);
std::u16string FormatW(const WCHAR* format, ...);
// Formats into a caller buffer of `capacity` characters, always terminated; returns the
// number of characters written, or -1 when the text did not fit (it is truncated).
int SwPrintf(WCHAR* buffer, size_t capacity, const WCHAR* format, ...);

}  // namespace ce
