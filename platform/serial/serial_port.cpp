// The serial device: line settings, time-outs, the receive buffer and ReadFile's
// time-out rules. Received bytes carry the clock time they arrive; a read takes those
// whose time has come and otherwise blocks in a platform wait until the next one is due
// or its time-out ends, so that virtual time runs a 1200-baud line without any sleeping.
#include "serial/serial_port.h"

#include <algorithm>

#include "ce/caller.h"
#include "ce/kernel.h"
#include "ce/kobject.h"

namespace ce::serial::detail {
namespace {

// What Read and Write return on failure, distinct from a count of 0, which is a read that timed
// out or was asked for nothing.
constexpr DWORD kDriverFailure = static_cast<DWORD>(-1);
// Purge refuses any bit outside this set.
constexpr DWORD kPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// Total time-outs beyond this (about 31 years) are treated as no time-out.
constexpr uint64_t kLongestTimeoutMs = 1'000'000'000'000ull;

// Callers keep `ms` small enough for 64-bit nanoseconds: the limit above, 10^12 ms, is 10^18 ns,
// below the maximum of about 9.2 * 10^18.
Nanos Milliseconds(uint64_t ms) {
    return std::chrono::milliseconds(ms);
}

// Settings in force until the first IOCTL_SERIAL_SET_DCB: 9600 baud, 8 data bits, no parity, one
// stop bit. MakeLineTransport applies them to a new line through State().
DCB DefaultDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = CBR_9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fTXContinueOnXoff = 1;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 512;
    dcb.XoffLim = 128;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// The byte count is optional: a null `returned` counts as success.
bool Reply(DWORD* returned, DWORD count) {
    if (!returned) return true;
    return ce::CopyToCaller(returned, &count, sizeof count);
}

}  // namespace

SerialPort::SerialPort() : dcb_(DefaultDcb()) {}

SerialPort::~SerialPort() {
    // Does nothing more if the port was already shut down, as transport_ is then null.
    Shutdown();
}

void SerialPort::SetTransport(std::unique_ptr<Transport> transport) {
    std::lock_guard<ce::kernel::HostMutex> guard(transport_mutex_);
    transport_ = std::move(transport);
    std::lock_guard<ce::kernel::HostMutex> interrupt_guard(interrupt_mutex_);
    // A second, non-owning pointer under its own lock lets Shutdown reach the transport while a
    // write holds transport_mutex_. Where both locks are needed, transport_mutex_ comes first.
    interruptible_ = transport_.get();
}

void SerialPort::Shutdown() {
    // A write may be waiting for the host inside Transmit with transport_mutex_ held.
    {
        std::lock_guard<ce::kernel::HostMutex> guard(interrupt_mutex_);
        // Must come before transport_mutex_ is requested below, or Shutdown could wait for as long
        // as the blocked write does.
        if (interruptible_) interruptible_->Interrupt();
    }
    std::unique_ptr<Transport> transport;
    {
        std::lock_guard<ce::kernel::HostMutex> guard(transport_mutex_);
        transport = std::move(transport_);
        std::lock_guard<ce::kernel::HostMutex> interrupt_guard(interrupt_mutex_);
        // Cleared before the transport is destroyed, so a concurrent Shutdown cannot interrupt a
        // dead object.
        interruptible_ = nullptr;
    }
    // Runs with neither port lock held. Bytes already delivered stay readable, and later writes
    // succeed without sending.
    if (transport) transport->Shutdown();
}

DCB SerialPort::State() const {
    auto lock = ce::kernel::LockKernel();
    return dcb_;
}

// Keeps line_ sorted by arrival time, since Settle and Read look only at its front for the next
// byte due.
void SerialPort::Deliver(const BYTE* data, const Nanos* arrival, size_t size) {
    auto lock = ce::kernel::LockKernel();
    for (size_t i = 0; i < size; ++i) {
        Arrival byte{data[i], arrival[i]};
        if (line_.empty() || line_.back().at <= byte.at) {
            line_.push_back(byte);
        } else {
            // upper_bound places the byte after those with the same time, preserving delivery
            // order: with 10, 20 and 30 queued, another 20 goes just before 30.
            auto at = std::upper_bound(line_.begin(), line_.end(), byte.at,
                                       [](Nanos t, const Arrival& a) { return t < a.at; });
            line_.insert(at, byte);
        }
    }
    Settle(ce::clock::Now());
    // Wakes readers even if nothing is due yet, because the new front may come earlier than the
    // time they are waiting for.
    ce::kernel::NotifyAll(arrivals_);
}

// Moves every byte due by `now`, that moment included, from the line to the receive buffer. The
// caller holds the kernel lock.
void SerialPort::Settle(Nanos now) {
    while (!line_.empty() && line_.front().at <= now) {
        // A byte that finds the buffer full is lost, as in a UART's overrun.
        if (received_.size() < queue_size_) received_.push_back(line_.front());
        line_.pop_front();
    }
}

// Appends up to `count` buffered bytes to `out` and returns the arrival time of the last, but not
// earlier than `start`: a byte that came at 5 ms, taken by a read begun at 20 ms, counts as 20 ms.
// That keeps time before the read out of the interval time-out.
Nanos SerialPort::Take(std::vector<BYTE>& out, size_t count, Nanos start) {
    Nanos last = start;
    while (count > 0 && !received_.empty()) {
        out.push_back(received_.front().value);
        last = std::max(start, received_.front().at);
        received_.pop_front();
        --count;
    }
    return last;
}

DWORD SerialPort::Read(DWORD_PTR open_context, void* buffer, DWORD count) {
    (void)open_context;
    if (count == 0) return 0;
    // Checked before any byte leaves the buffer, so a bad pointer costs no received data.
    if (!buffer || !ce::IsWritable(buffer, count)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kDriverFailure;
    }
    std::vector<BYTE> got;
    {
        auto lock = ce::kernel::LockKernel();
        // A copy, so time-outs changed while this read waits apply only to later reads.
        const COMMTIMEOUTS t = timeouts_;
        const Nanos start = ce::clock::Now();
        // A purge with PURGE_RXABORT changes the counter; a difference from this value tells the
        // loops below to stop.
        const uint64_t generation = abort_generation_;
        Settle(start);

        const bool interval_max = t.ReadIntervalTimeout == MAXDWORD;
        // Waits for the next byte on the line, or until `deadline`.
        auto wait = [&](Nanos deadline) {
            // Sleeps no longer than the next arrival. A notification can end the wait early, so
            // callers loop and test their conditions again.
            Nanos wake = deadline;
            if (!line_.empty()) wake = std::min(wake, line_.front().at);
            ce::kernel::BlockOn(lock, arrivals_, wake, "serial read");
            Settle(ce::clock::Now());
        };

        if (interval_max && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
            // Return at once with what is buffered.
            Take(got, count, start);
        } else if (interval_max && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                   t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD) {
            // What is buffered at once; otherwise the first byte to arrive within the
            // constant, and with it whatever arrived at the same moment.
            const Nanos deadline = start + Milliseconds(t.ReadTotalTimeoutConstant);
            // Taking before testing the deadline means a byte due exactly then is still returned.
            // With a constant of 200 ms and a byte arriving after 50 ms, the read ends at 50 ms
            // with that byte, even if 10 were asked for.
            for (;;) {
                Take(got, count, start);
                if (!got.empty() || generation != abort_generation_) break;
                if (ce::clock::Now() >= deadline) break;
                wait(deadline);
            }
        } else {
            // Wait for the full count, bounded by the total time-out (multiplier per byte
            // plus constant; none when both are zero) and, once a byte has arrived, by the
            // interval between two bytes.
            const uint64_t total_ms = static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count +
                                      t.ReadTotalTimeoutConstant;
            // The sum is formed in 64 bits, where even the largest DWORD values fit. A multiplier
            // of 10, 100 bytes and a constant of 500 give 1500 ms for the whole read.
            const bool has_total =
                (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) &&
                total_ms < kLongestTimeoutMs;
            const Nanos total_deadline =
                has_total ? start + Milliseconds(total_ms) : ce::kernel::kNever;
            const bool has_interval = t.ReadIntervalTimeout != 0 && !interval_max;
            Nanos last_byte = start;
            for (;;) {
                const size_t before = got.size();
                const Nanos last = Take(got, count - got.size(), start);
                // Only a pass that took something moves the interval's starting point; an early
                // wake-up does not extend it.
                if (got.size() != before) last_byte = last;
                // An aborted read still returns the bytes gathered so far.
                if (got.size() == count || generation != abort_generation_) break;
                Nanos deadline = total_deadline;
                // With an interval of 50 ms, a byte at 100 ms and the next due at 160 ms, the
                // deadline is 150 ms and the read returns one byte. Before the first byte only the
                // total time-out applies.
                if (has_interval && !got.empty())
                    deadline = std::min(deadline, last_byte + Milliseconds(t.ReadIntervalTimeout));
                if (ce::clock::Now() >= deadline) break;
                wait(deadline);
            }
        }
    }
    // Done after the kernel lock is released. The bytes have left the receive buffer by now, so a
    // failed copy loses them.
    if (!ce::CopyToCaller(buffer, got.data(), got.size())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kDriverFailure;
    }
    return static_cast<DWORD>(got.size());
}

DWORD SerialPort::Write(DWORD_PTR open_context, const void* buffer, DWORD count) {
    (void)open_context;
    if (count == 0) return 0;
    std::vector<BYTE> data(count);
    // Copied before transport_mutex_ is taken, so the transport works on the port's own copy and
    // not on caller memory.
    if (!buffer || !ce::CopyFromCaller(data.data(), buffer, count)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kDriverFailure;
    }
    // Held throughout Transmit, so writes reach the transport one at a time and SetState cannot
    // change the format in the middle of one.
    std::lock_guard<ce::kernel::HostMutex> guard(transport_mutex_);
    // A disconnected port is a line without a far end: the bytes go nowhere.
    if (!transport_) return count;
    if (!transport_->Transmit(data.data(), data.size())) return kDriverFailure;
    return count;
}

BOOL SerialPort::SetState(const BYTE* in, DWORD in_size) {
    DCB dcb{};
    if (!in || in_size < sizeof dcb || !ce::CopyFromCaller(&dcb, in, sizeof dcb) ||
        !IsValidDcb(dcb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Whatever length the caller gave, GET_DCB later reports the real size.
    dcb.DCBlength = sizeof dcb;
    std::lock_guard<ce::kernel::HostMutex> guard(transport_mutex_);
    // The transport goes first: if it refuses, dcb_ keeps the old settings. The kernel lock is
    // taken inside transport_mutex_, so code holding the kernel lock must not request
    // transport_mutex_.
    if (transport_ && !transport_->Apply(dcb)) return FALSE;
    auto lock = ce::kernel::LockKernel();
    dcb_ = dcb;
    return TRUE;
}

BOOL SerialPort::Purge(DWORD flags) {
    if ((flags & ~kPurgeFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto lock = ce::kernel::LockKernel();
    // Brings in bytes already due so that PURGE_RXCLEAR discards them too. Bytes with a later
    // arrival time stay on the line and are read afterwards.
    Settle(ce::clock::Now());
    if (flags & PURGE_RXCLEAR) received_.clear();
    if (flags & PURGE_RXABORT) {
        // Ends the reads now waiting; one that starts later records the new number and is
        // unaffected.
        ++abort_generation_;
        ce::kernel::NotifyAll(arrivals_);
    }
    return TRUE;
}

BOOL SerialPort::IOControl(DWORD_PTR open_context, DWORD code, BYTE* in, DWORD in_size, BYTE* out,
                           DWORD out_size, DWORD* returned) {
    (void)open_context;
    switch (code) {
        case IOCTL_SERIAL_SET_DCB:
            return SetState(in, in_size);
        case IOCTL_SERIAL_GET_DCB: {
            // State() releases the kernel lock before the copy to the caller.
            const DCB dcb = State();
            if (!out || out_size < sizeof dcb || !ce::CopyToCaller(out, &dcb, sizeof dcb) ||
                !Reply(returned, sizeof dcb)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            return TRUE;
        }
        case IOCTL_SERIAL_SET_TIMEOUTS: {
            COMMTIMEOUTS timeouts{};
            if (!in || in_size < sizeof timeouts ||
                !ce::CopyFromCaller(&timeouts, in, sizeof timeouts)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            auto lock = ce::kernel::LockKernel();
            // Replaced as a whole once the copy has succeeded, so a bad buffer leaves the old
            // time-outs in force.
            timeouts_ = timeouts;
            return TRUE;
        }
        case IOCTL_SERIAL_GET_TIMEOUTS: {
            COMMTIMEOUTS timeouts{};
            {
                auto lock = ce::kernel::LockKernel();
                timeouts = timeouts_;
            }
            if (!out || out_size < sizeof timeouts ||
                !ce::CopyToCaller(out, &timeouts, sizeof timeouts) ||
                !Reply(returned, sizeof timeouts)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            return TRUE;
        }
        case IOCTL_SERIAL_PURGE: {
            DWORD flags = 0;
            if (!in || in_size < sizeof flags || !ce::CopyFromCaller(&flags, in, sizeof flags)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            return Purge(flags);
        }
        case IOCTL_SERIAL_SET_QUEUE_SIZE: {
            DWORD sizes[2] = {};
            if (!in || in_size < sizeof sizes || !ce::CopyFromCaller(sizes, in, sizeof sizes)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            auto lock = ce::kernel::LockKernel();
            // The first size is the receive buffer's, and 0 keeps the current one. Shrinking drops
            // nothing already buffered; Settle just accepts no more until the count falls below
            // the new size.
            if (sizes[0] != 0) queue_size_ = sizes[0];
            return TRUE;
        }
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
    }
}

}  // namespace ce::serial::detail
