// A serial port on a host tty: a real serial port (/dev/ttyUSB0) or a pty. The DCB becomes
// termios settings (speed, data bits, parity, stop bits, flow control) and the DTR and RTS
// lines; a host thread waits for input with poll() and hands each byte to the port with
// the clock time it came. This is host I/O in real time, so such a port belongs to the
// real-time clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "ce/kernel.h"
#include "serial/serial_port.h"

namespace ce::serial::detail {
namespace {

// Pairs a numeric baud rate with its termios constant, which on Linux is a code and not the number
// itself.
struct Speed {
    DWORD baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Only exact rates match; there is no rounding to a neighbour. 14400 is not in the table, so the
// result is false, `code` stays untouched and Apply refuses the settings.
bool SpeedFor(DWORD baud, speed_t* code) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

tcflag_t SizeFlag(BYTE byte_size) {
    switch (byte_size) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// Sets or clears one modem line. A pty has no modem lines; that is not an error.
bool SetModemLine(int fd, int line, bool on) {
    int bits = line;
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    return errno == ENOTTY || errno == EINVAL;
}

// Two threads meet here: the reader thread in ReadLoop and whichever thread calls Transmit. Both
// poll the tty together with the read end of a wake pipe, so one byte written to the pipe by
// Interrupt releases them both. The object owns all three descriptors.
class TtyTransport : public Transport {
  public:
    TtyTransport(SerialPort* port, int fd, int wake_read, int wake_write)
        : port_(port), fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {
        // Started in the constructor body, once the descriptors and interrupted_ are initialised,
        // because ReadLoop uses them immediately.
        reader_ = std::thread([this] { ReadLoop(); });
    }
    ~TtyTransport() override { Shutdown(); }

    // Edits the tty's current termios settings instead of building them from nothing, so fields
    // not touched here keep their values. The rate is checked before anything is written to the
    // tty.
    bool Apply(const DCB& dcb) override {
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        speed_t speed = B0;
        if (!SpeedFor(dcb.BaudRate, &speed)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        // CSIZE is a multi-bit field and must be cleared before a size is OR-ed in: cfmakeraw
        // leaves CS8, and on Linux CS8 | CS7 is still CS8, so 7 data bits would never take effect.
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        // CLOCAL ignores the carrier line, so a device that does not raise it can still be used;
        // CREAD enables the receiver.
        tio.c_cflag |= SizeFlag(dcb.ByteSize) | CREAD | CLOCAL;
        switch (dcb.Parity) {
            case ODDPARITY:
                tio.c_cflag |= PARENB | PARODD;
                break;
            case EVENPARITY:
                tio.c_cflag |= PARENB;
                break;
            case MARKPARITY:
                // CMSPAR makes the parity bit constant, and PARODD then selects mark (1); without
                // PARODD it is space (0).
                tio.c_cflag |= PARENB | CMSPAR | PARODD;
                break;
            case SPACEPARITY:
                tio.c_cflag |= PARENB | CMSPAR;
                break;
            default:
                break;
        }
        if (dcb.fParity && dcb.Parity != NOPARITY) tio.c_iflag |= INPCK;
        // termios offers one or two stop bits, so a setting of 1.5 also becomes two.
        if (dcb.StopBits != ONESTOPBIT) tio.c_cflag |= CSTOPB;
        // CRTSCTS covers both directions, so asking for either CTS output flow or the RTS
        // handshake turns on both.
        if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) tio.c_cflag |= CRTSCTS;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (dcb.fOutX) tio.c_iflag |= IXON;
        if (dcb.fInX) tio.c_iflag |= IXOFF;
        // A zero character in the DCB keeps the one the tty already has.
        if (dcb.XonChar) tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
        if (dcb.XoffChar) tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Handshake and toggle modes also raise the line; only the DISABLE values lower it.
        const bool dtr = dcb.fDtrControl != DTR_CONTROL_DISABLE;
        const bool rts = dcb.fRtsControl != RTS_CONTROL_DISABLE;
        if (!SetModemLine(fd_, TIOCM_DTR, dtr) || !SetModemLine(fd_, TIOCM_RTS, rts)) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        return true;
    }

    bool Transmit(const BYTE* data, size_t size) override {
        size_t done = 0;
        while (done < size) {
            // Checked before each write, and the flag is never reset, so once interrupted this
            // transport sends nothing more. Bytes written earlier in the call are not taken back.
            if (interrupted_.load()) {
                SetLastError(ERROR_GEN_FAILURE);
                return false;
            }
            const ssize_t n = write(fd_, data + done, size - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                SetLastError(ERROR_WRITE_FAULT);
                return false;
            }
            // The tty's output queue is full: wait until it drains or the port closes.
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_read_, POLLIN, 0}};
            // The result is not needed: after either wake-up the loop tests interrupted_ and tries
            // the write again.
            poll(fds, 2, -1);
        }
        return true;
    }

    // The flag is set before the byte is written, so a Transmit woken by the pipe finds it true.
    // The byte is never read back, which keeps the pipe readable for both threads and for later
    // polls.
    void Interrupt() override {
        interrupted_.store(true);
        const char byte = 0;
        [[maybe_unused]] ssize_t n = write(wake_write_, &byte, 1);
    }

    // The reader is joined before the descriptors are closed, since it still polls them. The
    // caller must not hold the kernel lock: the reader may be waiting for it in Deliver, and the
    // join would never end. fd_ at -1 turns the destructor's later call into a no-op.
    void Shutdown() override {
        if (fd_ < 0) return;
        Interrupt();
        if (reader_.joinable()) reader_.join();
        close(fd_);
        close(wake_read_);
        close(wake_write_);
        fd_ = -1;
    }

  private:
    void ReadLoop() {
        BYTE buffer[256];
        std::vector<Nanos> arrival;
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            ssize_t n = -1;
            if (fds[0].revents & POLLIN) n = read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                // Bytes from one read share one time stamp; Deliver keeps their order because
                // equal times append.
                arrival.assign(static_cast<size_t>(n), ce::clock::Now());
                port_->Deliver(buffer, arrival.data(), static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Hung up (a pty whose other end is closed) or failed: look again a little
            // later, until the port closes.
            pollfd wake{wake_read_, POLLIN, 0};
            // The 50 ms pause watches only the wake pipe, since a hung-up tty would make poll
            // return at once and the loop would spin. Shutdown still ends the pause immediately.
            if (poll(&wake, 1, 50) > 0) return;
        }
    }

    // Not owned. The port must outlive the reader thread, which SerialPort's destructor ensures by
    // shutting the transport down first.
    SerialPort* port_;
    int fd_;
    int wake_read_;
    int wake_write_;
    std::atomic<bool> interrupted_{false};
    std::thread reader_;
};

}  // namespace

std::unique_ptr<Transport> MakeTtyTransport(SerialPort* port, const std::string& path,
                                            std::string* error) {
    // O_NONBLOCK keeps open from waiting for a carrier and makes a full output queue return
    // EAGAIN, so Transmit waits in poll, where it can be interrupted. O_NOCTTY keeps the tty from
    // becoming the process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "cannot open \"" + path + "\": " + std::strerror(errno);
        return nullptr;
    }
    if (!isatty(fd)) {
        close(fd);
        if (error) *error = "\"" + path + "\" is not a tty";
        return nullptr;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = std::string("cannot create a pipe: ") + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    // From here the transport owns the descriptors. If Apply fails, its destructor stops the
    // reader and closes them, so that path has no close calls of its own.
    auto transport = std::make_unique<TtyTransport>(port, fd, wake[0], wake[1]);
    if (!transport->Apply(port->State())) {
        if (error) *error = "cannot set up \"" + path + "\" as a serial line";
        return nullptr;
    }
    return transport;
}

}  // namespace ce::serial::detail
