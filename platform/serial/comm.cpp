// The comm calls of ce/comm.h. As on the target, each one is a control code to the serial
// device behind the handle, so that any device that answers the serial codes is a port.
#include "ce/comm.h"

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/serial.h"

namespace {

BOOL Control(HANDLE port, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size) {
    DWORD returned = 0;
    return DeviceIoControl(port, code, in, in_size, out, out_size, &returned, nullptr);
}

}  // namespace

BOOL GetCommState(HANDLE port, LPDCB dcb) {
    if (!dcb) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Control(port, ce::serial::IOCTL_SERIAL_GET_DCB, nullptr, 0, dcb, sizeof(DCB));
}

BOOL SetCommState(HANDLE port, LPDCB dcb) {
    if (!dcb) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Control(port, ce::serial::IOCTL_SERIAL_SET_DCB, dcb, sizeof(DCB), nullptr, 0);
}

BOOL GetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
    if (!timeouts) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Control(port, ce::serial::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, timeouts,
                   sizeof(COMMTIMEOUTS));
}

BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
    if (!timeouts) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Control(port, ce::serial::IOCTL_SERIAL_SET_TIMEOUTS, timeouts, sizeof(COMMTIMEOUTS),
                   nullptr, 0);
}

BOOL PurgeComm(HANDLE port, DWORD flags) {
    return Control(port, ce::serial::IOCTL_SERIAL_PURGE, &flags, sizeof flags, nullptr, 0);
}

BOOL SetupComm(HANDLE port, DWORD in_queue, DWORD out_queue) {
    DWORD sizes[2] = {in_queue, out_queue};
    return Control(port, ce::serial::IOCTL_SERIAL_SET_QUEUE_SIZE, sizes, sizeof sizes, nullptr, 0);
}
