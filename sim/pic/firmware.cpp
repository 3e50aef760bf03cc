// The firmware's command framing, its answers and the fault switches.
#include "sim/pic/firmware.h"

#include <algorithm>
#include <cstdio>

#include "ce/kobject.h"
#include "ce/serial.h"
#include "ce/trace.h"

namespace sim::pic {

// Turns received UART bytes into timed answer pieces. Receive matches commands in a sliding
// window, asks the packet source for a packet, has Frame encode it and apply the fault switches,
// then cuts the frame into transmissions paced by the character time. The source, window, faults
// and counters are shared state, so the public calls that touch them take one mutex. AC changes
// from a replay are gathered under that lock and delivered after it is released.
std::optional<Packet> PackSource::Answer(BYTE command, Nanos at) {
    // Cleared before the packet is built, so the answer to the acknowledging command itself no
    // longer carries the request bit.
    if (command & kCommandResetAck) reset_request_ = false;
    pack_.AdvanceTo(at);
    Packet packet = pack_.Reading();
    if (reset_request_) packet.Status |= kStatusResetRequest;
    return packet;
}

ReplaySource::ReplaySource(std::vector<TraceRow> rows, bool loop,
                           std::function<void(bool present)> on_ac_change)
    : rows_(std::move(rows)), loop_(loop), on_ac_change_(std::move(on_ac_change)) {}

std::optional<Packet> ReplaySource::Answer(BYTE command, Nanos at) {
    (void)command;
    (void)at;
    // Must come before the wrap below: with looping on, an empty log would otherwise read row 0 of
    // nothing.
    if (rows_.empty()) return std::nullopt;
    if (next_ >= rows_.size()) {
        if (!loop_) return std::nullopt;
        next_ = 0;
    }
    // The position moves on even for a row without a packet, so a silent row uses up one command.
    // With three rows and looping, the fourth command gets row 0 again and served_ becomes 4.
    const TraceRow& row = rows_[next_++];
    ++served_;
    // The empty optional makes the first row count as a change. It is kept across a wrap, so
    // starting over queues a change only if the last and first rows differ.
    if (!ac_online_ || *ac_online_ != row.ac_online) {
        ac_online_ = row.ac_online;
        pending_ac_.push_back(row.ac_online);
    }
    if (!row.have_packet) return std::nullopt;
    return row.packet;
}

std::vector<bool> ReplaySource::TakeAcChanges() {
    std::vector<bool> changes;
    // The swap empties the pending list, so no change is handed out twice.
    changes.swap(pending_ac_);
    return changes;
}

void ReplaySource::NotifyAc(const std::vector<bool>& changes) const {
    if (!on_ac_change_) return;
    for (bool present : changes) on_ac_change_(present);
}

Nanos Firmware::CharacterTime() {
    return ce::serial::CharacterTime(ce::serial::LineFormat{kBaudRate});
}

Firmware::Firmware(std::unique_ptr<PacketSource> source, Nanos answer_latency)
    : source_(std::move(source)), latency_(answer_latency) {}

std::vector<BYTE> Firmware::Frame(const Packet& packet, const Faults& faults) const {
    const auto encoded = EncodeFrame(packet);
    std::vector<BYTE> frame(encoded.begin(), encoded.end());
    if (faults.wrong_lead) frame[0] = 0x02;
    // The cast wraps 0xFF to 0x00, so the result differs from the right checksum in every case.
    if (faults.wrong_checksum)
        frame[kChecksumOffset] = static_cast<BYTE>(frame[kChecksumOffset] + 1);
    // The clamp keeps the unsigned subtraction from wrapping when more bytes are to go than exist.
    // Cutting follows the edits above, whose offsets need the full frame, and padding comes last:
    // 2 missing and 3 extra turn 19 bytes into 20.
    frame.resize(frame.size() - std::min(faults.missing_bytes, frame.size()));
    frame.insert(frame.end(), faults.extra_bytes, BYTE{0x00});
    return frame;
}

// The timeline's view of one exchange: the command as it arrived, and the answer (or its
// absence) as the firmware sends it.
void Firmware::TraceExchange(BYTE command, Nanos at, const Packet* packet, Nanos answer_at) const {
    if (!ce::trace::Listening()) return;
    char text[160];
    std::snprintf(text, sizeof text, "command 0x%02X", command);
    ce::trace::Mark("pic packet", text, at.count());
    if (!packet) {
        ce::trace::Mark("pic answer", faults_.silent ? "no answer: silent" : "no answer", at.count());
        return;
    }
    std::snprintf(text, sizeof text,
                  "volt ADC %u+%u, temp ADC %u, discharge %u, charge %u, status 0x%04X%s",
                  packet->HiVoltAdc, packet->LoVoltAdc, packet->BattTempAdc,
                  packet->DischargeCount, packet->ChargeCount, packet->Status,
                  faults_.wrong_lead || faults_.wrong_checksum || faults_.missing_bytes ||
                          faults_.extra_bytes
                      ? " (garbled)"
                      : "");
    ce::trace::Mark("pic answer", text, answer_at.count());
}

std::vector<Transmission> Firmware::Receive(const BYTE* data, size_t size, Nanos at) {
    std::vector<Transmission> out;
    ReplaySource* replay = nullptr;
    std::vector<bool> ac_changes;
    {
        std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
        replay = dynamic_cast<ReplaySource*>(source_.get());
        for (size_t i = 0; i < size; ++i) {
            window_.push_back(data[i]);
            // Dropping the oldest byte finds a command again after noise. For 55 40 40 BA the
            // window 55 40 40 fails, then 40 40 BA matches. The window outlives the call, so a
            // command may arrive split over several calls.
            if (window_.size() > kCommandBytes) window_.erase(window_.begin());
            if (window_.size() < kCommandBytes || window_[0] != window_[1] ||
                window_[2] != kCommandTrailer)
                continue;
            const BYTE command = window_[0];
            window_.clear();
            commands_.push_back(command);

            const Nanos answer_at = at + latency_;
            // The source is asked even when the silent fault is set, so the pack still advances,
            // an acknowledgement still counts and a replay still uses up its row.
            const std::optional<Packet> packet = source_->Answer(command, answer_at);
            TraceExchange(command, at, packet && !faults_.silent ? &*packet : nullptr, answer_at);
            if (!packet || faults_.silent) continue;
            const std::vector<BYTE> frame = Frame(*packet, faults_);
            ++answers_;

            // A UART busy far beyond the answer time was busy on a clock that has since
            // restarted.
            if (line_free_ > answer_at + std::chrono::minutes(1)) line_free_ = answer_at;
            // An answer waits until the one before it has left the UART. Two commands arriving
            // together at 0 with 20 ms latency start at 20 ms and, after 19 characters of 8.33 ms,
            // at about 178 ms.
            Nanos start = std::max(answer_at, line_free_);
            size_t offset = 0;
            size_t piece = 0;
            while (offset < frame.size()) {
                size_t length = frame.size() - offset;
                // A size of zero, or running out of sizes, sends the whole remainder; a zero
                // length would never end the loop. Sizes 5 and 3 cut 19 bytes into 5, 3 and 11.
                if (piece < faults_.chunks.size() && faults_.chunks[piece] > 0)
                    length = std::min(length, faults_.chunks[piece]);
                Transmission t;
                t.start = start;
                t.bytes.assign(frame.begin() + static_cast<std::ptrdiff_t>(offset),
                               frame.begin() + static_cast<std::ptrdiff_t>(offset + length));
                out.push_back(std::move(t));
                offset += length;
                ++piece;
                start += CharacterTime() * static_cast<int64_t>(length);
                // The pause is added only between pieces, so line_free_ ends at the last character
                // and not a pause later.
                if (offset < frame.size()) start += faults_.chunk_pause;
            }
            line_free_ = start;
        }
        if (replay) ac_changes = replay->TakeAcChanges();
    }
    // Outside the lock: the board's AC sense may call back into the firmware.
    if (replay) replay->NotifyAc(ac_changes);
    return out;
}

void Firmware::SetFaults(const Faults& faults) {
    std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
    faults_ = faults;
}

Faults Firmware::CurrentFaults() const {
    std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
    return faults_;
}

void Firmware::SetExternalPower(bool present, Nanos at) {
    std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
    source_->SetExternalPower(present, at);
}

bool Firmware::RequestReset() {
    std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
    auto* pack = dynamic_cast<PackSource*>(source_.get());
    if (!pack) return false;
    pack->RequestReset();
    return true;
}

bool Firmware::WithPack(const std::function<void(BatteryPack&)>& action) {
    std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
    auto* pack = dynamic_cast<PackSource*>(source_.get());
    if (!pack) return false;
    // The reference is guarded only while the action runs, so it must not be kept for later use.
    action(pack->Pack());
    return true;
}

void Firmware::WithSource(const std::function<void(PacketSource&)>& action) {
    std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
    action(*source_);
}

std::vector<BYTE> Firmware::Commands() const {
    std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
    return commands_;
}

size_t Firmware::AnswersSent() const {
    std::lock_guard<ce::kernel::HostMutex> guard(mutex_);
    return answers_;
}

}  // namespace sim::pic
