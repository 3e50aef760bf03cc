// The in-process line between a serial port and a board model. Each direction is a wire
// that carries one character at a time: a byte sent when the wire is busy starts when the
// byte before it has ended, and arrives one character time after it started. Times come
// from the platform clock and are handed to the receiving end up front, so nothing sleeps
// per byte. Bytes sent in a format the other end does not use arrive garbled and are lost.
#include <algorithm>
#include <vector>

#include "ce/kobject.h"
#include "ce/trace.h"
#include "serial/serial_port.h"

namespace ce::serial::detail {
namespace {

// A wire busy this far beyond the clock was busy on a clock that has since restarted (a
// virtual-time scope began): at 1200 baud a minute is 7200 bytes, far more than any peer
// queues.
constexpr Nanos kClockRestart = std::chrono::minutes(1);

Nanos FreeFrom(Nanos busy_until, Nanos now) {
    return busy_until > now + kClockRestart ? now : std::max(busy_until, now);
}

class LineTransport : public Transport, public Line {
  public:
    LineTransport(SerialPort* port, std::shared_ptr<LinePeer> peer, const LineFormat& format)
        : port_(port), peer_(std::move(peer)), peer_format_(format) {}

    bool Apply(const DCB& dcb) override {
        std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
        port_format_ = FormatOf(dcb);
        return true;
    }

    // Runs with the port's transport lock held, so calls into the peer come one at a time.
    bool Transmit(const BYTE* data, size_t size) override {
        std::shared_ptr<LinePeer> peer;
        Nanos start{}, last_at{};
        {
            std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
            const Nanos character = CharacterTime(port_format_);
            start = FreeFrom(to_peer_free_, ce::clock::Now());
            last_at = start + character * static_cast<int64_t>(size);
            to_peer_free_ = last_at;
            if (port_format_ == peer_format_) peer = peer_;
        }
        const ce::trace::Extra wire{start.count(), static_cast<uint64_t>(last_at.count()), {}, {}};
        ce::trace::Record(ce::trace::Kind::kSerialBytes, 0, size, data, size, &wire);
        if (peer) peer->OnReceive(*this, data, size, last_at);
        return true;
    }

    void Shutdown() override {
        std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
        peer_.reset();
        connected_ = false;
    }

    Nanos Send(const BYTE* data, size_t size, Nanos start) override {
        std::vector<Nanos> arrival(size);
        bool deliver = false;
        Nanos begin{}, end{};
        {
            std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
            const Nanos character = CharacterTime(peer_format_);
            begin = std::max(start, FreeFrom(to_port_free_, ce::clock::Now()));
            for (size_t i = 0; i < size; ++i)
                arrival[i] = begin + character * static_cast<int64_t>(i + 1);
            to_port_free_ = begin + character * static_cast<int64_t>(size);
            end = to_port_free_;
            deliver = connected_ && port_format_ == peer_format_;
            if (!deliver) return to_port_free_;
        }
        const ce::trace::Extra wire{begin.count(), static_cast<uint64_t>(end.count()), {}, {}};
        ce::trace::Record(ce::trace::Kind::kSerialBytes, 1, size, data, size, &wire);
        port_->Deliver(data, arrival.data(), size);
        return arrival.empty() ? start : arrival.back();
    }

    Nanos PeerCharacterTime() const override { return CharacterTime(peer_format_); }

  private:
    SerialPort* port_;
    ce::kernel::HostMutex mutex_;  // guards everything below
    std::shared_ptr<LinePeer> peer_;
    const LineFormat peer_format_;
    LineFormat port_format_;
    Nanos to_peer_free_{0};
    Nanos to_port_free_{0};
    bool connected_ = true;
};

}  // namespace

std::unique_ptr<Transport> MakeLineTransport(SerialPort* port, std::shared_ptr<LinePeer> peer,
                                             const LineFormat& peer_format) {
    auto transport = std::make_unique<LineTransport>(port, std::move(peer), peer_format);
    transport->Apply(port->State());
    return transport;
}

}  // namespace ce::serial::detail
