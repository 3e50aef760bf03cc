// Requests to the board's HAL (KernelIoControl) and system parameters. The board
// registers a handler for each request code; an unknown code fails with
// ERROR_NOT_SUPPORTED.
//
//   DWORD revision = 0, returned = 0;
//   KernelIoControl(IOCTL_HAL_BOARD_REVISION, nullptr, 0, &revision, sizeof revision,
//                   &returned);
#pragma once

#include <functional>
#include <string>

#include "ce/types.h"

CE_EXPORT BOOL KernelIoControl(DWORD code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                               DWORD out_size, LPDWORD bytes_returned);

constexpr UINT SPI_GETOEMINFO = 260;
constexpr UINT SPI_GETPLATFORMTYPE = 257;
CE_EXPORT BOOL SystemParametersInfoW(UINT action, UINT param, PVOID pv_param, UINT win_ini);

namespace ce::hal {

// A handler answers like KernelIoControl: TRUE, or FALSE with a last error it sets.
using Handler =
    std::function<BOOL(void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned)>;
void RegisterHandler(DWORD code, Handler handler);
void UnregisterHandler(DWORD code);
void ClearHandlers();

// The identification string SPI_GETOEMINFO reports (default "Pellora MX"), or a failing
// query. SystemParametersInfoW(SPI_GETOEMINFO, chars, buffer, 0) takes the buffer's size
// in characters; a buffer too small for the string and its terminating zero fails with
// ERROR_INSUFFICIENT_BUFFER.
void SetOemInfo(const std::u16string& text);
void SetOemInfoFails(bool fails);
// Back to the default string and a query that works.
void ResetOemInfo();

}  // namespace ce::hal
