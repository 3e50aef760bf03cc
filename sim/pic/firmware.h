// The power-management microcontroller's firmware: it listens on its 1200-baud UART for
// 3-byte command frames (command, the same command, 0xBA) and answers each one, after a
// set latency, with a 19-byte response frame carrying one packet. Bytes that do not form
// a command frame are ignored. Every command is answered the same way; the only command
// bit the firmware acts on is 0x40, the acknowledgement of a reset request. The packet
// comes from a battery pack model or from a recorded log replayed one row per command.
// Fault switches make it silent or garble its answers the ways a real line does.
//
// The firmware is a state machine over the platform clock: it is given the bytes it
// receives with the time they arrived and returns what to send and from when; whatever
// carries the bytes (an in-process line, a pty) paces them.
//
//   sim::pic::Firmware pic(std::make_unique<sim::pic::PackSource>(sim::pic::PackConfig{}));
//   for (const auto& piece : pic.Receive(command_bytes, 3, arrived_at))
//       line.Send(piece.bytes.data(), piece.bytes.size(), piece.start);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ce/clock.h"
#include "ce/kobject.h"
#include "sim/pic/battery_pack.h"
#include "sim/pic/packet.h"
#include "sim/pic/trace.h"

namespace sim::pic {

using ce::clock::Nanos;

// Where the answers come from.
class PacketSource {
  public:
    virtual ~PacketSource() = default;
    // The packet answering `command` at clock time `at`; nullopt sends no answer.
    virtual std::optional<Packet> Answer(BYTE command, Nanos at) = 0;
    // External power came or went (from the board's AC sense).
    virtual void SetExternalPower(bool present, Nanos at) {
        (void)present;
        (void)at;
    }
};

// Answers from a battery pack model. A reset request, once asked for, is reported in
// every answer until a command carries the reset acknowledgement bit (0x40).
class PackSource : public PacketSource {
  public:
    explicit PackSource(const PackConfig& config, Nanos now = ce::clock::Now())
        : pack_(config, now) {}
    std::optional<Packet> Answer(BYTE command, Nanos at) override;
    void SetExternalPower(bool present, Nanos at) override { pack_.SetExternalPower(present, at); }
    void RequestReset() { reset_request_ = true; }
    bool ResetRequested() const { return reset_request_; }
    BatteryPack& Pack() { return pack_; }

  private:
    BatteryPack pack_;
    bool reset_request_ = false;
};

// Answers from a recorded log, one row per command: a row without a packet sends no
// answer, and the AC sense follows each row's AC state through `on_ac_change` (called
// when it changes, and for the first row). After the last row the source falls silent,
// or starts over when `loop` is set.
class ReplaySource : public PacketSource {
  public:
    ReplaySource(std::vector<TraceRow> rows, bool loop,
                 std::function<void(bool present)> on_ac_change);
    std::optional<Packet> Answer(BYTE command, Nanos at) override;
    size_t RowsServed() const { return served_; }
    bool Finished() const { return !loop_ && next_ >= rows_.size(); }
    // The AC changes of the rows served since the last call, for NotifyAc, which the
    // firmware calls outside its lock.
    std::vector<bool> TakeAcChanges();
    void NotifyAc(const std::vector<bool>& changes) const;

  private:
    std::vector<TraceRow> rows_;
    bool loop_;
    std::function<void(bool)> on_ac_change_;
    size_t next_ = 0;
    size_t served_ = 0;
    std::optional<bool> ac_online_;
    std::vector<bool> pending_ac_;
};

// Ways to garble the answers; all off by default. They apply to every answer while set.
struct Faults {
    bool silent = false;           // answer nothing
    std::vector<size_t> chunks{};  // send the answer in pieces of these sizes (the
                                   // rest as one last piece)...
    Nanos chunk_pause{0};          // ...with this pause between two pieces
    size_t extra_bytes = 0;        // bytes (0x00) sent after the frame
    size_t missing_bytes = 0;      // bytes left off the end of the frame
    bool wrong_lead = false;       // 0x02 instead of 0x01
    bool wrong_checksum = false;   // one more than the sum
};

// A piece of answer: send `bytes`, the first no earlier than `start`.
struct Transmission {
    Nanos start{};
    std::vector<BYTE> bytes;
};

class Firmware {
  public:
    // 1200 baud, 8N1: one character takes 8.33 ms.
    static constexpr DWORD kBaudRate = 1200;
    static Nanos CharacterTime();

    explicit Firmware(std::unique_ptr<PacketSource> source,
                      Nanos answer_latency = std::chrono::milliseconds(20));

    // Bytes received; the last of them complete at `at`. Returns the answers to send.
    std::vector<Transmission> Receive(const BYTE* data, size_t size, Nanos at);

    void SetFaults(const Faults& faults);
    Faults CurrentFaults() const;
    void ClearFaults() { SetFaults(Faults{}); }

    void SetExternalPower(bool present, Nanos at = ce::clock::Now());
    // Asks for a reset (reported until a command carries bit 6); false when the packets
    // come from a replay, which reports what was recorded.
    bool RequestReset();
    // Runs `action` on the pack model under the firmware's lock; false during a replay.
    bool WithPack(const std::function<void(BatteryPack&)>& action);
    // Runs `action` on the source under the firmware's lock.
    void WithSource(const std::function<void(PacketSource&)>& action);

    // Commands received so far, in order.
    std::vector<BYTE> Commands() const;
    size_t AnswersSent() const;

  private:
    std::vector<BYTE> Frame(const Packet& packet, const Faults& faults) const;
    void TraceExchange(BYTE command, ce::clock::Nanos at, const Packet* packet,
                       ce::clock::Nanos answer_at) const;

    mutable ce::kernel::HostMutex mutex_;
    std::unique_ptr<PacketSource> source_;
    Nanos latency_;
    Faults faults_;
    std::vector<BYTE> window_;  // the last bytes received, at most one frame's worth
    std::vector<BYTE> commands_;
    size_t answers_ = 0;
    Nanos line_free_{0};  // when the answers sent so far have left the UART
};

}  // namespace sim::pic
