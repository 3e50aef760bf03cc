// Serial devices, for the board's models and the simulator (not for driver code): the
// control codes behind the comm calls of ce/comm.h, and the two kinds of port that can
// stand behind a serial device name such as "PIC1:".
//
// - An in-process line to a model (a LinePeer). Bytes travel at the line's character rate
//   on the platform clock: each byte arrives one character time after the one before it,
//   computed from the clock rather than slept, so virtual time serves the line exactly.
// - A host tty (a real serial port such as /dev/ttyUSB0, or a pty), configured with
//   termios from the DCB. A host thread reads it, so such a port is meant for real time.
//
//   auto peer = std::make_shared<MyModel>();  // a ce::serial::LinePeer
//   ce::serial::RegisterLinePort(u"PIC1:", peer, ce::serial::LineFormat{1200});
//   HANDLE port = CreateFileW(u"PIC1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
//                             OPEN_EXISTING, 0, nullptr);
//   ...
//   ce::serial::UnregisterPort(u"PIC1:");
#pragma once

#include <memory>
#include <string>

#include "ce/clock.h"
#include "ce/comm.h"
#include "ce/types.h"

namespace ce::serial {

// Control codes of a serial device; the comm calls send them with DeviceIoControl.
constexpr DWORD FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr DWORD IOCTL_SERIAL_SET_DCB =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);  // in: DCB
constexpr DWORD IOCTL_SERIAL_GET_DCB =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);  // out: DCB
constexpr DWORD IOCTL_SERIAL_SET_TIMEOUTS =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);  // in: COMMTIMEOUTS
constexpr DWORD IOCTL_SERIAL_GET_TIMEOUTS =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 4, METHOD_BUFFERED, FILE_ANY_ACCESS);  // out: COMMTIMEOUTS
constexpr DWORD IOCTL_SERIAL_PURGE =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 5, METHOD_BUFFERED, FILE_ANY_ACCESS);  // in: DWORD flags
constexpr DWORD IOCTL_SERIAL_SET_QUEUE_SIZE =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 6, METHOD_BUFFERED, FILE_ANY_ACCESS);  // in: 2 DWORDs

// The character format of one end of a line.
struct LineFormat {
    DWORD baud_rate = CBR_1200;
    BYTE byte_size = 8;
    BYTE parity = NOPARITY;
    BYTE stop_bits = ONESTOPBIT;
    bool operator==(const LineFormat&) const = default;
};
LineFormat FormatOf(const DCB& dcb);
// The time one character takes: start bit, data bits, parity bit, stop bits. 1200 baud
// 8N1 is 10 bits, 8.33 ms.
ce::clock::Nanos CharacterTime(const LineFormat& format);
// The settings a DCB must have to be applied: a baud rate, 5 to 8 data bits, a known
// parity and stop-bit setting.
bool IsValidDcb(const DCB& dcb);

// The model's end of an in-process line.
class Line;
class LinePeer {
  public:
    virtual ~LinePeer() = default;
    // Bytes the port sent; the last one reached the peer at clock time `last_at` (in the
    // future when the port has just written them). Called on the writing thread, outside
    // the kernel lock, one call at a time per line. The peer answers through line.Send.
    virtual void OnReceive(Line& line, const BYTE* data, size_t size, ce::clock::Nanos last_at) = 0;
};

// The peer's way to send: bytes go on the line one after another in the peer's format.
class Line {
  public:
    virtual ~Line() = default;
    // Queues bytes toward the port. The first starts at `start` or when the line is free
    // of the peer's earlier bytes, whichever is later. Returns the clock time the last
    // byte has arrived at the port. Bytes sent while the port's format differs from the
    // peer's arrive garbled and are lost.
    virtual ce::clock::Nanos Send(const BYTE* data, size_t size, ce::clock::Nanos start) = 0;
    // The peer's own character time.
    virtual ce::clock::Nanos PeerCharacterTime() const = 0;
};

// Registers a serial device `name` ("PIC1:") on an in-process line to `peer`, whose UART
// uses `peer_format`. False when the name is taken or not a device name.
bool RegisterLinePort(const std::u16string& name, std::shared_ptr<LinePeer> peer,
                      const LineFormat& peer_format);
// Registers a serial device `name` on the host tty `path`. The tty is opened at once, so a
// missing port fails here (false, with the reason in *error).
bool RegisterTtyPort(const std::u16string& name, const std::string& path, std::string* error);
// Unregisters the device and disconnects its line or closes its tty; handles still open
// on it then read nothing and their writes go nowhere.
bool UnregisterPort(const std::u16string& name);

// Which port stands behind a device name, from the registry key
// "Platform\Serial\<name without the colon>" (HKEY_LOCAL_MACHINE): "Backend" = "line" (the
// default, also when the key is missing) or "tty", and "Port" = the host tty's path.
struct PortChoice {
    enum class Backend { kLine, kTty };
    Backend backend = Backend::kLine;
    std::string tty_path;
};
// False with a message for an unknown backend, a tty backend without a port, or values
// that are not strings.
bool ReadPortChoice(const std::u16string& name, PortChoice* choice, std::string* error);

}  // namespace ce::serial
