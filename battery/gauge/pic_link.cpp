// The serial port "PIC1:" to the power-management microcontroller: 1200 baud, 8 data
// bits, no parity, one stop bit. Reads return at once with what the port has buffered,
// or wait up to 250 ms for the first byte when nothing is, so that the gauge cycle, which
// holds GaugeLock while it reads, is never stuck on a silent PIC.
#include "battery/gauge/pic_link.h"

#include "battery/gauge/gauge.h"
#include "ce/comm.h"
#include "ce/files.h"
#include "ce/kernel.h"

namespace {

constexpr LPCWSTR kPicPortName = u"PIC1:";

// Whether the bounded read time-outs are in force on Gauge.PicPort. Only the gauge's
// threads touch it, always under GaugeLock (or before the gauge thread exists).
bool TimeoutsApplied = false;

bool ApplyTimeouts(HANDLE port) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = pic::kReadTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    TimeoutsApplied = SetCommTimeouts(port, &timeouts) != FALSE;
    return TimeoutsApplied;
}

// 1200 baud, 8N1, no flow control, DTR and RTS on; the rest of the driver's DCB is kept.
BOOL ApplyLineSettings(HANDLE port) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return FALSE;
    dcb.BaudRate = CBR_1200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    return SetCommState(port, &dcb);
}

}  // namespace

BOOL OpenPicPort() {
    TimeoutsApplied = false;
    HANDLE port = CreateFileW(kPicPortName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    Gauge.PicPort = port;
    if (port == INVALID_HANDLE_VALUE || port == nullptr) {
        Gauge.PicPort = INVALID_HANDLE_VALUE;
        return FALSE;
    }
    if (!ApplyTimeouts(port)) return FALSE;
    return ApplyLineSettings(port);
}

void ForgetPicPortSettings() {
    TimeoutsApplied = false;
}

bool ReadPicPacket(PicPacket& out) {
    HANDLE port = Gauge.PicPort;
    if (port == INVALID_HANDLE_VALUE || port == nullptr) return false;
    // Without its time-outs a read could wait for ever while the cycle holds GaugeLock:
    // try to apply them again, and skip the read while the port refuses them. Start-up
    // stopped before the line settings then, so they follow once the time-outs apply.
    if (!TimeoutsApplied) {
        if (!ApplyTimeouts(port)) return false;
        ApplyLineSettings(port);
    }

    BYTE buffer[pic::kReadBufferBytes];
    DWORD received = 0;
    DWORD got = 0;
    if (!ReadFile(port, buffer, sizeof buffer, &got, nullptr)) return false;
    received = got > sizeof buffer ? sizeof buffer : got;
    for (DWORD extra = 0; received < pic::kFrameBytes && extra < pic::kExtraReads; ++extra) {
        Sleep(pic::kMsPerMissingByte * (pic::kFrameBytes - received));
        got = 0;
        if (!ReadFile(port, buffer + received, sizeof buffer - received, &got, nullptr))
            return false;
        received += got > sizeof buffer - received ? sizeof buffer - received : got;
    }
    return ParsePicFrame(buffer, received, out);
}

bool SendPicCommand(BYTE command) {
    HANDLE port = Gauge.PicPort;
    if (port == INVALID_HANDLE_VALUE || port == nullptr) return false;
    const BYTE frame[3] = {command, command, pic::kCommandTrailer};
    DWORD written = 0;
    WriteFile(port, frame, sizeof frame, &written, nullptr);
    return true;
}
