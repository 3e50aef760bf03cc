// Fuzz target for the gauge's end of the PIC link: arbitrary bytes from the
// microcontroller's side of "PIC1:", in arbitrary pieces and at arbitrary times on the
// 1200-baud line, read by ReadPicPacket on the virtual clock; each packet it accepts
// then goes through one gauge cycle.
//
// What must hold for every read:
// - a packet is accepted only when the first 19 bytes on the line are a frame with lead
//   byte 0x01 and a right checksum, and no 20th byte had arrived by the last read (the
//   gauge never takes a frame out of a longer answer); the packet is that frame's;
// - a refused read leaves the caller's packet as it was;
// - one exact frame that was already in the port's buffer is accepted;
// - the read ends within its bounded waits (250 ms for a first byte, three more reads).
// And after every cycle the power-status record holds values in their ranges, or the
// unknown values of a cycle without readings.
//
//   pic_link_fuzz fuzz/pic_link_corpus
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "battery/gauge/cycle_core.h"
#include "battery/gauge/gauge.h"
#include "battery/gauge/pic_link.h"
#include "ce/clock.h"
#include "ce/comm.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/serial.h"
#include "tools/devsim/device/record_ranges.h"

namespace {

using ce::clock::Nanos;
using std::chrono::milliseconds;

// The longest a read may take: a first read that waits 250 ms for a byte, then three
// pauses of at most 9 ms for each of 19 bytes, each followed by a read that may wait too.
constexpr Nanos kLongestRead = milliseconds(250 + 3 * (9 * 19 + 250));

// The microcontroller's end of the line: it only keeps the line to send on.
class Peer : public ce::serial::LinePeer {
  public:
    void OnReceive(ce::serial::Line& line, const BYTE*, size_t, Nanos) override { line_ = &line; }
    ce::serial::Line* line() const { return line_; }

  private:
    ce::serial::Line* line_ = nullptr;
};

struct Link {
    ce::clock::VirtualTimeScope clock;
    std::shared_ptr<Peer> peer = std::make_shared<Peer>();
    Nanos character = ce::serial::CharacterTime(ce::serial::LineFormat{});
    Nanos line_free{0};  // when the last byte sent so far has arrived

    Link() {
        InitializeCriticalSection(&GaugeLock);
        if (!ce::serial::RegisterLinePort(u"PIC1:", peer, ce::serial::LineFormat{}))
            __builtin_trap();
        if (!OpenPicPort()) __builtin_trap();
        // The first command gives the model its line.
        SendPicCommand(pic::kCommandPoll);
        clock.RunFor(milliseconds(100));
        if (!peer->line()) __builtin_trap();
    }

    // Lets every byte still on its way arrive and empties the port's buffer.
    void Drain() {
        if (line_free > clock.Now()) clock.RunFor(line_free - clock.Now());
        PurgeComm(Gauge.PicPort, PURGE_RXCLEAR);
    }
};

Link& TheLink() {
    static Link* link = new Link;  // lives for the whole run, as the driver's port does
    return *link;
}

struct Byte {
    BYTE value;
    Nanos arrival;
};

// A frame around `packet`, with the given lead byte and the checksum off by `checksum_off`.
std::vector<BYTE> Frame(const BYTE packet[16], BYTE lead, BYTE checksum_off, BYTE trailer) {
    std::vector<BYTE> frame{lead};
    BYTE sum = 0;
    for (int i = 0; i < 16; ++i) {
        frame.push_back(packet[i]);
        sum = static_cast<BYTE>(sum + packet[i]);
    }
    frame.push_back(static_cast<BYTE>(sum + checksum_off));
    frame.push_back(trailer);
    return frame;
}

bool IsValidFrameStart(const std::vector<Byte>& line) {
    if (line.size() < pic::kFrameBytes || line[0].value != pic::kFrameLead) return false;
    BYTE sum = 0;
    for (int i = 1; i <= 16; ++i) sum = static_cast<BYTE>(sum + line[i].value);
    return sum == line[17].value;
}

PicPacket Decode(const std::vector<Byte>& line) {
    BYTE raw[16];
    for (int i = 0; i < 16; ++i) raw[i] = line[1 + i].value;
    PicPacket p;
    std::memcpy(&p, raw, sizeof p);  // little-endian words, as on the device
    return p;
}

// One gauge cycle over `packet` (or none), with the outside world drawn from the input.
class FuzzEnv : public CycleEnv {
  public:
    FuzzEnv(FuzzedDataProvider& input, const PicPacket* packet) : input_(input), packet_(packet) {}
    bool AcOnline() override { return input_.ConsumeBool(); }
    void SignalUserActivity() override {}
    void NotifyBacklight(DWORD) override {}
    bool ReadPacket(PicPacket& out) override {
        if (!packet_) return false;
        out = *packet_;
        return true;
    }
    bool PublishPicVersion(WORD) override { return input_.ConsumeBool(); }
    void StoreSharedPageVersion(BYTE, BYTE) override {}
    void SaveCharge(LONG) override {}
    void SaveChargeValid(bool) override {}
    DWORD ReadChargeForm() override { return input_.ConsumeIntegralInRange<DWORD>(0, 3); }
    LONG ReadSavedCharge() override { return input_.ConsumeIntegral<LONG>(); }
    void WithNestedLock(void (*change)(void*), void* context) override { change(context); }
    void SignalDialogRequest() override {}
    void StartControlPanel() override {}
    void RequestSuspend() override {}

  private:
    FuzzedDataProvider& input_;
    const PicPacket* packet_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Link& link = TheLink();
    FuzzedDataProvider input(data, size);

    // A gauge as the settings may leave it: any usable capacity and period.
    GaugeState gauge;
    gauge.Capacity = input.ConsumeIntegralInRange<LONG>(1, 1000000);
    gauge.PollInterval = input.ConsumeIntegralInRange<DWORD>(1000, 900000);
    gauge.ShellReady = input.ConsumeBool();
    PowerStatusRecord record{};
    InitPowerStatusRecord();
    record = PowerStatus;

    for (int round = 0; round < 6 && input.remaining_bytes() > 0; ++round) {
        link.Drain();
        // What the microcontroller sends: pieces of raw bytes or of frames, each after a
        // pause, all queued on the line at once and arriving at its character rate.
        std::vector<Byte> line;
        const Nanos start = link.clock.Now();
        Nanos at = start - milliseconds(input.ConsumeIntegralInRange<int>(0, 400));
        const int pieces = input.ConsumeIntegralInRange<int>(0, 5);
        for (int piece = 0; piece < pieces; ++piece) {
            std::vector<BYTE> bytes;
            if (input.ConsumeBool()) {
                BYTE packet[16] = {};
                input.ConsumeData(packet, sizeof packet);
                const bool spoil = input.ConsumeBool();
                bytes = Frame(packet, spoil ? input.ConsumeIntegral<BYTE>() : pic::kFrameLead,
                              spoil ? input.ConsumeIntegral<BYTE>() : 0,
                              input.ConsumeIntegral<BYTE>());
                bytes.resize(input.ConsumeIntegralInRange<size_t>(0, bytes.size()));
            } else {
                bytes = input.ConsumeBytes<BYTE>(input.ConsumeIntegralInRange<size_t>(0, 40));
            }
            at += milliseconds(input.ConsumeIntegralInRange<int>(0, 600));
            if (bytes.empty()) continue;
            // Pieces queued for the past leave as soon as the line is free.
            const Nanos last = link.peer->line()->Send(bytes.data(), bytes.size(), at);
            for (size_t i = 0; i < bytes.size(); ++i)
                line.push_back({bytes[i], last - link.character * (bytes.size() - 1 - i)});
            link.line_free = last;
        }

        PicPacket packet;
        std::memset(&packet, 0xA5, sizeof packet);
        const PicPacket untouched = packet;
        const Nanos began = link.clock.Now();
        EnterCriticalSection(&GaugeLock);
        const bool accepted = ReadPicPacket(packet);
        LeaveCriticalSection(&GaugeLock);
        const Nanos ended = link.clock.Now();

        if (ended - began > kLongestRead) __builtin_trap();  // a read that waits too long
        if (accepted) {
            if (!IsValidFrameStart(line)) __builtin_trap();  // lead byte or checksum wrong
            if (line[pic::kFrameBytes - 1].arrival > ended) __builtin_trap();  // not all there
            if (line.size() > pic::kFrameBytes && line[pic::kFrameBytes].arrival < ended)
                __builtin_trap();  // a 20th byte was there: the frame was taken out of more
            const PicPacket sent = Decode(line);
            if (std::memcmp(&sent, &packet, sizeof packet) != 0) __builtin_trap();
        } else {
            if (std::memcmp(&packet, &untouched, sizeof packet) != 0) __builtin_trap();
            // One exact frame, all of it in the buffer before the read: it must be taken.
            if (line.size() == pic::kFrameBytes && IsValidFrameStart(line) &&
                line.back().arrival <= began)
                __builtin_trap();
        }

        FuzzEnv env(input, accepted ? &packet : nullptr);
        PicPacket logged{};
        const bool had = GaugeCycleSteps(gauge, record, env, logged);
        if (had != accepted) __builtin_trap();
        std::string why;
        if (!devsim::RecordInRanges(record, &why)) __builtin_trap();
        if (had && (record.BatteryFlag != BATTERY_FLAG_UNKNOWN)) {
            const LONG unit = 4 * gauge.Capacity.load();
            if (gauge.Charge < unit || gauge.Charge > gauge.MaxPercent * unit) __builtin_trap();
        }
    }
    return 0;
}
