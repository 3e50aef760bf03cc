// Inside the platform: the serial device that stands behind a name such as "PIC1:". It
// keeps the line settings and time-outs, buffers received bytes with the clock time each
// one arrives, and serves ReadFile with the target's time-out rules through platform
// waits. What carries the bytes (an in-process line or a host tty) is its Transport.
//
//   auto port = std::make_shared<SerialPort>();
//   port->SetTransport(MakeLineTransport(port.get(), peer, format));
//   ce::devices::RegisterDevice(u"PIC1:", port);
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/comm.h"
#include "ce/devices.h"
#include "ce/kobject.h"
#include "ce/serial.h"

namespace ce::serial::detail {

using ce::clock::Nanos;

// What carries a port's bytes.
class Transport {
  public:
    virtual ~Transport() = default;
    // New line settings, already checked with IsValidDcb. False with a last error when
    // the port cannot use them.
    virtual bool Apply(const DCB& dcb) = 0;
    // Sends bytes. False with a last error when they cannot be sent.
    virtual bool Transmit(const BYTE* data, size_t size) = 0;
    // Ends a Transmit that waits for the host (called without any lock, before Shutdown).
    virtual void Interrupt() {}
    // Stops all delivery; called once, before the port goes away.
    virtual void Shutdown() = 0;
};

class SerialPort : public ce::devices::StreamDevice {
  public:
    SerialPort();
    ~SerialPort() override;

    void SetTransport(std::unique_ptr<Transport> transport);
    // Disconnects the transport; reads then find only what was buffered.
    void Shutdown();

    // Bytes arriving from the line, each at its clock time (non-decreasing, possibly in
    // the future). Takes the kernel lock.
    void Deliver(const BYTE* data, const Nanos* arrival, size_t size);

    DWORD Read(DWORD_PTR open_context, void* buffer, DWORD count) override;
    DWORD Write(DWORD_PTR open_context, const void* buffer, DWORD count) override;
    BOOL IOControl(DWORD_PTR open_context, DWORD code, BYTE* in, DWORD in_size, BYTE* out,
                   DWORD out_size, DWORD* returned) override;

    DCB State() const;

  private:
    struct Arrival {
        BYTE value;
        Nanos at;
    };
    // Moves the bytes whose time has come from the line into the receive buffer, losing
    // those that find it full. Kernel lock held.
    void Settle(Nanos now);
    // Takes up to `count` received bytes into `out`; the arrival time of the last one, or
    // `start` when none. Kernel lock held.
    Nanos Take(std::vector<BYTE>& out, size_t count, Nanos start);

    BOOL SetState(const BYTE* in, DWORD in_size);
    BOOL Purge(DWORD flags);

    ce::kernel::HostMutex transport_mutex_;  // guards transport_ (never held across a platform wait)
    std::unique_ptr<Transport> transport_;
    ce::kernel::HostMutex interrupt_mutex_;  // guards interruptible_, taken after transport_mutex_
    Transport* interruptible_ = nullptr;

    // Guarded by the kernel lock.
    DCB dcb_{};
    COMMTIMEOUTS timeouts_{};
    std::deque<Arrival> line_;      // on the way, not yet arrived
    std::deque<Arrival> received_;  // arrived, not yet read
    size_t queue_size_ = 4096;
    uint64_t abort_generation_ = 0;
    ce::kernel::WaitQueue arrivals_;
};

// The in-process line to a peer model.
std::unique_ptr<Transport> MakeLineTransport(SerialPort* port, std::shared_ptr<LinePeer> peer,
                                             const LineFormat& peer_format);
// A host tty; null with a message when it cannot be opened and set up.
std::unique_ptr<Transport> MakeTtyTransport(SerialPort* port, const std::string& path,
                                            std::string* error);

}  // namespace ce::serial::detail
