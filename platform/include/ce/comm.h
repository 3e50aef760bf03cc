// Serial ports ("PIC1:"): line settings with the target's DCB layout, read and write
// time-outs with the target's rules, and purge. Each call is a control code to the serial
// device behind the handle (ce/serial.h); a DCB with a baud rate of 0 or a byte size
// outside 5..8 fails with ERROR_INVALID_PARAMETER.
//
//   COMMTIMEOUTS t{MAXDWORD, MAXDWORD, 200, 0, 0};
//   SetCommTimeouts(port, &t);   // return at once with what is buffered, else wait up
//                                // to 200 ms for the first byte
#pragma once

#include "ce/types.h"

struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
// The device's 32-bit layout: the flag bits fill the third word from its lowest bit.
static_assert(sizeof(DCB) == 28);
static_assert(offsetof(DCB, DCBlength) == 0);
static_assert(offsetof(DCB, BaudRate) == 4);
static_assert(offsetof(DCB, wReserved) == 12);
static_assert(offsetof(DCB, XonLim) == 14);
static_assert(offsetof(DCB, XoffLim) == 16);
static_assert(offsetof(DCB, ByteSize) == 18);
static_assert(offsetof(DCB, Parity) == 19);
static_assert(offsetof(DCB, StopBits) == 20);
static_assert(offsetof(DCB, XonChar) == 21);
static_assert(offsetof(DCB, XoffChar) == 22);
static_assert(offsetof(DCB, ErrorChar) == 23);
static_assert(offsetof(DCB, EofChar) == 24);
static_assert(offsetof(DCB, EvtChar) == 25);
static_assert(offsetof(DCB, wReserved1) == 26);
using LPDCB = DCB*;

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
static_assert(sizeof(COMMTIMEOUTS) == 20);
static_assert(offsetof(COMMTIMEOUTS, ReadIntervalTimeout) == 0);
static_assert(offsetof(COMMTIMEOUTS, ReadTotalTimeoutMultiplier) == 4);
static_assert(offsetof(COMMTIMEOUTS, ReadTotalTimeoutConstant) == 8);
static_assert(offsetof(COMMTIMEOUTS, WriteTotalTimeoutMultiplier) == 12);
static_assert(offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant) == 16);
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

constexpr DWORD CBR_1200 = 1200;
constexpr DWORD CBR_2400 = 2400;
constexpr DWORD CBR_4800 = 4800;
constexpr DWORD CBR_9600 = 9600;
constexpr DWORD CBR_19200 = 19200;
constexpr DWORD CBR_38400 = 38400;
constexpr DWORD CBR_57600 = 57600;
constexpr DWORD CBR_115200 = 115200;
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_TOGGLE = 3;

constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

CE_EXPORT BOOL GetCommState(HANDLE port, LPDCB dcb);
CE_EXPORT BOOL SetCommState(HANDLE port, LPDCB dcb);
CE_EXPORT BOOL GetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts);
CE_EXPORT BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts);
// PURGE_RXCLEAR drops the bytes received and not yet read; PURGE_RXABORT ends a read in
// progress with what it has. Bytes that WriteFile returned for are on the line already, so
// the transmit flags have nothing to drop.
CE_EXPORT BOOL PurgeComm(HANDLE port, DWORD flags);
// Sets the size of the receive buffer (bytes that arrive while it is full are lost); 0
// keeps the current size. The transmit size is accepted and not used.
CE_EXPORT BOOL SetupComm(HANDLE port, DWORD in_queue, DWORD out_queue);
