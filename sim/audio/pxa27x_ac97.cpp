// The AC'97 controller and its codec. Time-dependent state (a codec access completing,
// the codec becoming ready, shut-off done, a FIFO error) is kept as the time it happens
// and brought up to date by Advance whenever the model is observed or changed.
#include "sim/audio/pxa27x_ac97.h"

#include <algorithm>
#include <utility>

#include "ce/trace.h"

namespace sim::audio {

namespace ac97 = pxa27x::ac97;
using ce::clock::Nanos;

namespace {

// Models the controller by stamping each event with a time and working out link state, status bits
// and FIFO errors from those stamps. A register access runs the catch-up hook, takes mutex_, calls
// Advance to settle what is due, acts, then releases the lock and calls Notify. Issue queues one
// codec access in pending_, and Advance hands it to Complete when its time comes. Play turns PCM
// words into the line and speaker blocks. The hook, the observer and the outputs are called with
// mutex_ free, as they may call back into the controller.
constexpr Nanos kNever = Nanos::max();
// The warm reset bit is left out: it acts when written and is not stored, so GCR does not read it
// back as set.
constexpr uint32_t kGcrWritable =
    ac97::kGcrColdReset | ac97::kGcrLinkOff | ac97::kGcrInterruptEnables;

// AC-link frame k starts at k / 48000 s (rounded up to the nanosecond).
Nanos FrameStart(int64_t k) {
    // Rounding up keeps the start inside its own frame: frame 1 starts at 20833.3 ns, and 20834
    // maps back to 1 in FrameIndex while 20833 would map to 0.
    return Nanos((k * 1'000'000'000 + ac97::kLinkFramesPerSecond - 1) / ac97::kLinkFramesPerSecond);
}

// Rounds down to the frame under way. A read issued at 30000 ns falls in frame 1, so Issue sets
// its answer for the start of frame 3, at 62500 ns.
int64_t FrameIndex(Nanos t) {
    return t.count() * ac97::kLinkFramesPerSecond / 1'000'000'000;
}

// A gain of 65536 is unity, so 20000 at 32768 gives 10000. The 64-bit product keeps the sample's
// sign, which 32-bit unsigned arithmetic with the gain would lose.
int16_t Scaled(int16_t sample, uint32_t gain) {
    return static_cast<int16_t>((int64_t{sample} * gain) >> 16);
}

}  // namespace

// warm_at_ starts at kNever, so the link stays down until a first warm reset. Without a clock
// block in the wiring the unit counts as unclocked.
Ac97Controller::Ac97Controller(Wiring wiring)
    : wiring_(std::move(wiring)), warm_at_(kNever), shut_off_done_at_(kNever) {
    clock_on_ = wiring_.clocks &&
                (wiring_.clocks->Word(pxa27x::clocks::kCKEN) & pxa27x::clocks::kCkenAc97) != 0;
    amplifier_ = AmplifierBit();
    // Where the timeline's waveform starts: the board's amplifier bit, and no speaker path.
    ce::trace::Signal("amplifier", amplifier_ ? 1 : 0);
    ce::trace::Signal("speaker path", 0);
}

void Ac97Controller::SetLinkObserver(std::function<void()> observer) {
    std::lock_guard guard(mutex_);
    observer_ = std::move(observer);
}

void Ac97Controller::SetCatchUp(std::function<void()> catch_up) {
    std::lock_guard guard(mutex_);
    catch_up_ = std::move(catch_up);
}

void Ac97Controller::CatchUp() {
    std::function<void()> catch_up;
    {
        std::lock_guard guard(mutex_);
        catch_up = catch_up_;
    }
    // Called with mutex_ released, since the hook may reach methods that lock it, such as Play.
    if (catch_up) catch_up();
}

// Tells the observer of a change once: the exchange clears changed_ under the lock. Callers must
// have released mutex_, which is taken here and is not recursive.
void Ac97Controller::Notify() {
    std::function<void()> observer;
    {
        std::lock_guard guard(mutex_);
        if (!std::exchange(changed_, false)) return;
        observer = observer_;
    }
    if (observer) observer();
}

// ---- Time -----------------------------------------------------------------------------

Nanos Ac97Controller::ReadyAt() const {
    // A warm reset counts only if it came at or after the release of the reset line; the same
    // instant is enough, as one GCR write can do both. Returning kNever early also avoids adding
    // the delay to the largest time, which would overflow. Released at 1000, warm reset at 5000
    // and a delay of 300 give 5300.
    if (!reset_line_high_ || ready_fault_ || warm_at_ == kNever || warm_at_ < released_at_)
        return kNever;
    return std::max(released_at_, warm_at_) + ready_delay_;
}

// The cold reset bit is active low, so it must be set for the link to run. The result holds for
// time t only if accesses due by then have been completed, which is why callers usually run
// Advance first.
bool Ac97Controller::LinkUp(Nanos t) const {
    return clock_on_ && (gcr_ & ac97::kGcrColdReset) && !shut_off_ && !codec_.LinkPoweredDown() &&
           ReadyAt() <= t;
}

bool Ac97Controller::FifoErrorAt(Nanos t) const {
    if (fifo_error_) return true;
    if (fed_ || !LinkUp(t)) return false;
    // The FIFO runs dry one link frame after the latest of these: the feed stopping, the last
    // clearing of the error, the link being restarted, the codec becoming ready. LinkUp has
    // passed, so ReadyAt is a real time here and the sum cannot start from kNever.
    const Nanos since = std::max({unfed_since_, fifo_cleared_at_, link_event_at_, ReadyAt()});
    return t >= since + ac97::kLinkFrame;
}

// Settles events in the order they matter: the pending access first, because a codec write may
// change power or volume, then the codec becoming ready, then the present. Speaker changes are
// noted at the event's own time, not at the time someone looked. The FIFO error comes last, as it
// depends on the link state left by the rest.
void Ac97Controller::Advance(Nanos now) {
    if (pending_ && pending_->done_at <= now) {
        // Copied and cleared first, so pending_ no longer names the access while Complete acts on
        // it.
        const Access access = *pending_;
        pending_.reset();
        Complete(access);
        NoteSpeaker(access.done_at);
    }
    // The link comes up by itself once the codec is ready.
    const Nanos ready = ReadyAt();
    if (ready != kNever && ready <= now) NoteSpeaker(ready);
    NoteSpeaker(now);
    fifo_error_ = FifoErrorAt(now);
}

void Ac97Controller::NoteSpeaker(Nanos t) {
    const Nanos last = speaker_changes_.empty() ? Nanos{0} : speaker_changes_.back().time;
    // An event may be noted after a later one; clamping to the last entry keeps the history and
    // the trace from running backwards.
    const Nanos at = std::max(t, last);
    const bool on = SpeakerOn(at);
    if (on == speaker_on_) return;
    speaker_on_ = on;
    ce::trace::Signal("speaker path", on ? 1 : 0, at.count());
    // At the limit the oldest change makes way for the new one.
    if (speaker_changes_.size() == kSpeakerHistoryLimit) speaker_changes_.pop_front();
    speaker_changes_.push_back({at, on});
}

void Ac97Controller::Complete(const Access& access) {
    if (access.write) {
        if (access.to_codec) {
            // Logged with the time the access finished, which may be well before the call that
            // brought the model up to date.
            codec_.WriteRegister(access.reg, access.value, access.done_at);
            changed_ = true;  // the rate, power or link state may have changed
        }
        // Set for a secondary codec write too, although no register takes the value.
        command_done_ = true;
    } else {
        // There is no secondary codec, so a read of its slots times out like an injected fault.
        // The latch then keeps the earlier value, and the status-done bit is still set below.
        if (access.times_out || !access.to_codec)
            read_timed_out_ = true;
        else
            read_latch_ = access.all_ones ? 0xFFFF : codec_.ReadRegister(access.reg);
        status_done_ = true;
    }
    // Completion frees the semaphore that a read of CAR took, unless the stuck-semaphore fault was
    // hit when the access was issued.
    if (!access.keeps_semaphore) car_busy_ = false;
}

// ---- Registers --------------------------------------------------------------------------

uint32_t Ac97Controller::Gsr(Nanos now) const {
    uint32_t gsr = 0;
    // Shut-off is reported only once its time has come; with the fault that time is kNever and the
    // bit stays clear.
    if (shut_off_ && shut_off_done_at_ <= now) gsr |= ac97::kGsrLinkOffDone;
    if (LinkUp(now)) gsr |= ac97::kGsrPrimaryReady;
    if (read_timed_out_) gsr |= ac97::kGsrReadTimedOut;
    if (status_done_) gsr |= ac97::kGsrStatusDone;
    if (command_done_) gsr |= ac97::kGsrCommandDone;
    return gsr;
}

uint32_t Ac97Controller::Read32(uint32_t offset) {
    CatchUp();
    uint32_t value;
    {
        std::lock_guard guard(mutex_);
        value = ReadLocked(offset, ce::clock::Now());
    }
    Notify();
    return value;
}

uint32_t Ac97Controller::ReadLocked(uint32_t offset, Nanos now) {
    Advance(now);
    // Misaligned or out-of-range reads give 0 and are not counted, though time has been brought up
    // to date.
    if (offset % 4 != 0 || offset >= ac97::kBlockBytes) return 0;
    if (offset < ac97::kPrimaryAudioSlots) ++reads_[offset / 4];
    switch (offset) {
        case ac97::kGCR:
            return gcr_;
        case ac97::kPOSR:
            return fifo_error_ ? ac97::kPosrFifoError : 0;
        case ac97::kGSR:
            return Gsr(now);
        case ac97::kCAR:
            // A read that finds the semaphore free takes it.
            if (FaultOf(CodecFault::kSemaphoreStuck).armed &&
                FaultOf(CodecFault::kSemaphoreStuck).nth == 0)
                return ac97::kCarAccessInProgress;
            // The first read returns 0 and takes the semaphore; another read before its release
            // returns the busy bit. Completion, a CAR write with the bit clear or a cold reset
            // releases it.
            if (car_busy_) return ac97::kCarAccessInProgress;
            car_busy_ = true;
            return 0;
        case ac97::kPCDR:
        case ac97::kMCDR:
            return 0;
        default:
            break;
    }
    if (offset >= ac97::kPrimaryAudioSlots) return ReadSlot(offset, now);
    return plain_[offset / 4];
}

void Ac97Controller::Write32(uint32_t offset, uint32_t value) {
    CatchUp();
    // Carries a processor-written frame out of the locked block, because Play takes mutex_ itself.
    std::optional<FrameClock> written_frame;
    {
        std::lock_guard guard(mutex_);
        const Nanos now = ce::clock::Now();
        Advance(now);
        if (offset % 4 != 0 || offset >= ac97::kBlockBytes) return;
        switch (offset) {
            case ac97::kGCR:
                WriteGcr(value, now);
                break;
            case ac97::kPOSR:
                if (value & ac97::kPosrFifoError) {
                    // Besides clearing the flag, this restarts the wait: a FIFO still unfed raises
                    // the error again one link frame from now.
                    fifo_error_ = false;
                    fifo_cleared_at_ = now;
                }
                break;
            case ac97::kGSR:
                // Status bits are cleared by writing 1 to them; bits written as 0 leave their
                // flags alone.
                if (value & ac97::kGsrReadTimedOut) read_timed_out_ = false;
                if (value & ac97::kGsrStatusDone) status_done_ = false;
                if (value & ac97::kGsrCommandDone) command_done_ = false;
                break;
            case ac97::kCAR:
                car_busy_ = (value & ac97::kCarAccessInProgress) != 0;
                break;
            case ac97::kPCDR:
                // A frame written by the processor plays now, like one the DMA brought.
                if (LinkUp(now)) written_frame = FrameClock{now, codec_.DacRate()};
                break;
            default:
                if (offset >= ac97::kCodecSlotsEnd) break;  // reserved
                if (offset >= ac97::kPrimaryAudioSlots)
                    Issue(offset, true, static_cast<uint16_t>(value), now);
                else
                    plain_[offset / 4] = value;
                break;
        }
        // Run after the register has changed, so that a link taken down or brought up by this
        // write enters the speaker history at this time.
        NoteSpeaker(now);
    }
    // One frame, index 0 of a clock anchored at the write, so its time is the moment of the write.
    if (written_frame) Play(*written_frame, 0, &value, 1);
    Notify();
}

uint32_t Ac97Controller::ReadSlot(uint32_t offset, Nanos now) {
    if (offset >= ac97::kCodecSlotsEnd) return 0;
    // The slot answers with what the last completed read brought and starts a new read.
    const uint32_t stale = read_latch_;
    // Software therefore reads a slot twice: the first read starts the transfer and its value is
    // discarded, and once status-done is set the second returns the register's value, starting
    // another transfer as it does.
    Issue(offset, false, 0, now);
    return stale;
}

void Ac97Controller::Issue(uint32_t offset, bool write, uint16_t value, Nanos now) {
    // The faults are asked before the link test, so an access is checked against them even if it
    // never goes out.
    const bool keeps = FaultOf(CodecFault::kSemaphoreStuck).Hit();
    const bool lost = write && FaultOf(CodecFault::kNoCommandDone).Hit();
    const bool times_out = !write && FaultOf(CodecFault::kReadTimeout).Hit();
    const bool all_ones = !write && FaultOf(CodecFault::kReadAllOnes).Hit();
    pending_.reset();  // an access made while one is under way replaces it
    // Nothing will complete in this case: no done bit appears and a semaphore already taken stays
    // taken.
    if (!LinkUp(now) || lost) return;  // nothing goes out on the link
    Access a;
    a.write = write;
    a.to_codec = offset < ac97::kSecondaryAudioSlots;
    // Codec registers are 2 apart but their slots 4 apart, so an offset of 0x4C from the slot base
    // is register 0x26.
    a.reg = (offset - (a.to_codec ? ac97::kPrimaryAudioSlots : ac97::kSecondaryAudioSlots)) / 2;
    a.value = value;
    // A write goes out in the next frame; a read's answer comes back in the frame after.
    a.done_at = write ? now + ac97::kLinkFrame : FrameStart(FrameIndex(now) + 2);
    a.keeps_semaphore = keeps;
    a.times_out = times_out;
    a.all_ones = all_ones;
    pending_ = a;
}

void Ac97Controller::WriteGcr(uint32_t value, Nanos now) {
    const uint32_t old = gcr_;
    uint32_t next = value & kGcrWritable;
    // Active low: writing the bit as 0 puts the link in cold reset.
    const bool cold_now = !(next & ac97::kGcrColdReset);
    if (cold_now) next &= ~ac97::kGcrLinkOff;  // a cold reset ends a shut-off
    gcr_ = next;
    // Acts on the falling edge alone; rewriting GCR with the bit still 0 does not repeat it.
    if ((old & ac97::kGcrColdReset) && cold_now) {
        // The controller's side of the link starts afresh.
        pending_.reset();
        command_done_ = status_done_ = read_timed_out_ = false;
        car_busy_ = false;
        shut_off_ = false;
    }
    if (!(old & ac97::kGcrColdReset) && !cold_now) link_event_at_ = now;
    // Must come before the warm reset below, which does nothing while the reset line is low. In
    // this order one write can release the codec and wake it.
    UpdateResetLine(now);
    if ((value & ac97::kGcrWarmReset) && !cold_now && clock_on_) WarmReset(now);
    if (!(old & ac97::kGcrLinkOff) && (next & ac97::kGcrLinkOff)) {
        shut_off_ = true;
        pending_.reset();
        shut_off_done_at_ =
            FaultOf(CodecFault::kNoShutOffDone).Hit() ? kNever : now + ac97::kLinkFrame;
    }
    // Reached when software clears the bit itself; a cold reset has already cleared shut_off_
    // above. It comes after the warm reset step, so the waking reset has to be a later write.
    if ((old & ac97::kGcrLinkOff) && !(next & ac97::kGcrLinkOff) && shut_off_) {
        shut_off_ = false;
        warm_at_ = kNever;  // the link runs again after the next warm reset
    }
    changed_ = true;
}

void Ac97Controller::WarmReset(Nanos now) {
    if (!reset_line_high_) return;
    // Taken before the codec is told, because waking it clears its link power-down bit and would
    // change the answer.
    const bool was_up = LinkUp(now);
    codec_.WarmReset();
    if (was_up) return;  // a running link stays up
    warm_at_ = now;
    link_event_at_ = now;
    // Asked again at each warm reset that starts the link, so a later one can succeed after a
    // failed one.
    ready_fault_ = FaultOf(CodecFault::kNeverReady).Hit();
}

void Ac97Controller::UpdateResetLine(Nanos now) {
    // wiring_.gpio must not be null, unlike the clock, board register and output pointers, which
    // are tested before use.
    const pxa27x::Gpio& gpio = *wiring_.gpio;
    // The pin follows the GCR cold reset bit when it is switched to the AC'97 function and the
    // plain GPIO level otherwise, so a change of either GCR or the pin has to come through here.
    const bool high = gpio.AlternateFunction(ac97::kGpioCodecReset) == ac97::kResetAlternateFunction
                          ? (gcr_ & ac97::kGcrColdReset) != 0
                          : gpio.Level(ac97::kGpioCodecReset);
    if (high == reset_line_high_) return;
    reset_line_high_ = high;
    if (!high) {
        codec_.ColdReset();
        warm_at_ = kNever;
        // A codec held in reset cannot answer, so its access is dropped; one addressed to the
        // secondary codec goes on to its end.
        if (pending_ && pending_->to_codec) pending_.reset();
    } else {
        released_at_ = now;
    }
    changed_ = true;
}

// ---- Board side -----------------------------------------------------------------------

void Ac97Controller::ClockChanged() {
    CatchUp();
    {
        std::lock_guard guard(mutex_);
        const Nanos now = ce::clock::Now();
        Advance(now);
        const bool on = wiring_.clocks &&
                        (wiring_.clocks->Word(pxa27x::clocks::kCKEN) & pxa27x::clocks::kCkenAc97);
        if (on != clock_on_) {
            clock_on_ = on;
            // Stopping the clock abandons the access under way. The reset stamps are kept, so when
            // the clock returns the link runs again without a new warm reset, and the FIFO gets a
            // fresh frame before it can report an error.
            if (!on)
                pending_.reset();
            else
                link_event_at_ = now;
            changed_ = true;
        }
        NoteSpeaker(now);
    }
    Notify();
}

void Ac97Controller::ResetLineChanged() {
    CatchUp();
    {
        std::lock_guard guard(mutex_);
        const Nanos now = ce::clock::Now();
        Advance(now);
        // After Advance, so that an access already due reaches the codec before a falling line
        // resets it.
        UpdateResetLine(now);
        NoteSpeaker(now);
    }
    Notify();
}

void Ac97Controller::BoardRegisterChanged() {
    CatchUp();
    std::lock_guard guard(mutex_);
    const Nanos now = ce::clock::Now();
    // What came before the write is settled with the bit as it was.
    Advance(now);
    amplifier_ = AmplifierBit();
    NoteSpeaker(now);
}

bool Ac97Controller::AmplifierBit() const {
    // Without board registers the bit reads as off, which keeps the speaker path off.
    return wiring_.board_regs && (wiring_.board_regs->Word(0) & 1u) != 0;
}

// ---- PCM out --------------------------------------------------------------------------

Ac97Controller::PcmOut Ac97Controller::PcmOutAt(Nanos t) {
    PcmOut out;
    {
        std::lock_guard guard(mutex_);
        Advance(t);
        out = {LinkUp(t), codec_.DacRate()};
        changed_ = false;  // the caller is the one who would be told
    }
    return out;
}

// Gives the earliest time after t at which a pending access ends or the codec becomes ready, or
// kNever when neither lies ahead. Nothing is advanced, so it can be asked about a future time.
Nanos Ac97Controller::NextLinkChange(Nanos t) {
    std::lock_guard guard(mutex_);
    Nanos next = kNever;
    if (pending_ && pending_->done_at > t) next = pending_->done_at;
    const Nanos ready = ReadyAt();
    if (ready > t && ready != kNever) next = std::min(next, ready);
    return next;
}

std::optional<Ac97Controller::PcmOut> Ac97Controller::PcmOutKnown(Nanos t) {
    std::lock_guard guard(mutex_);
    // An access due by t may change the rate or the power state, so the answer is not known
    // without completing it. Unlike PcmOutAt, this leaves the model as it is.
    if (pending_ && pending_->done_at <= t) return std::nullopt;
    return PcmOut{LinkUp(t), codec_.DacRate()};
}

void Ac97Controller::SetFed(bool fed, Nanos t) {
    std::lock_guard guard(mutex_);
    // Settled first with the old feed state, so the time before t is judged by what held then.
    Advance(t);
    // Only the change from fed to unfed sets the stamp; repeating the call with false does not put
    // off the FIFO error.
    if (fed_ && !fed) unfed_since_ = t;
    fed_ = fed;
}

bool Ac97Controller::SpeakerOn(Nanos t) const {
    // One channel that is not muted is enough, since the gains are added; all the other conditions
    // must hold together.
    return amplifier_ && codec_.SpeakerStagesOn() && codec_.MasterGainLeft() + codec_.MasterGainRight() > 0 &&
           codec_.Converting() && LinkUp(t);
}

void Ac97Controller::Play(const FrameClock& clock, uint64_t first, const uint32_t* words,
                          size_t count) {
    std::vector<int16_t> line(2 * count);
    // Starts as zeros, so a block with the speaker path off is appended as silence and both
    // outputs keep the same frame count and times.
    std::vector<int16_t> speaker(2 * count, 0);
    {
        std::lock_guard guard(mutex_);
        // Power, gain and path are sampled once, at the first frame, and hold for the whole block;
        // a change in the middle is not heard until the next block.
        const Nanos t = clock.Time(first);
        Advance(t);
        const bool converting = codec_.Converting();
        const bool speaker_on = SpeakerOn(t);
        const uint32_t left_gain = codec_.MasterGainLeft();
        const uint32_t right_gain = codec_.MasterGainRight();
        for (size_t i = 0; i < count; ++i) {
            // The low half of a word is the left sample and the high half the right: 0x0002FFFF
            // gives -1 and 2.
            const int16_t left = converting ? static_cast<int16_t>(words[i] & 0xFFFF) : 0;
            const int16_t right = converting ? static_cast<int16_t>(words[i] >> 16) : 0;
            line[2 * i] = left;
            line[2 * i + 1] = right;
            if (speaker_on) {
                speaker[2 * i] = Scaled(left, left_gain);
                speaker[2 * i + 1] = Scaled(right, right_gain);
            }
        }
    }
    if (wiring_.line) wiring_.line->Append(clock, first, line.data(), count);
    if (wiring_.speaker) wiring_.speaker->Append(clock, first, speaker.data(), count);
}

// ---- Tests ----------------------------------------------------------------------------

void Ac97Controller::SetReadyDelay(Nanos delay) {
    CatchUp();
    std::lock_guard guard(mutex_);
    // Readiness is worked out from the stamps on demand, so a new delay also moves the ready time
    // of a reset already given.
    ready_delay_ = delay;
}

void Ac97Controller::SetFault(CodecFault fault, unsigned nth) {
    std::lock_guard guard(mutex_);
    // Replaces the whole record, so nothing carries over from an earlier arming.
    FaultOf(fault) = Fault{true, nth, 0};
}

void Ac97Controller::ClearFault(CodecFault fault) {
    std::lock_guard guard(mutex_);
    FaultOf(fault) = Fault{};
}

uint64_t Ac97Controller::ReadsOf(uint32_t offset) {
    std::lock_guard guard(mutex_);
    // Only registers below the codec slots are counted; other offsets give 0.
    return offset % 4 == 0 && offset < ac97::kPrimaryAudioSlots ? reads_[offset / 4] : 0;
}

std::vector<Ac97Codec::Write> Ac97Controller::CodecWrites() {
    CatchUp();
    std::lock_guard guard(mutex_);
    // Completes a write that is due, so that it is in the list; one still on the link is not.
    Advance(ce::clock::Now());
    return codec_.Writes();
}

void Ac97Controller::ClearCodecWrites() {
    std::lock_guard guard(mutex_);
    // A write still pending is logged when it completes, so it appears after the clearing.
    codec_.ClearWrites();
}

uint16_t Ac97Controller::CodecRegister(uint32_t reg) {
    CatchUp();
    std::lock_guard guard(mutex_);
    Advance(ce::clock::Now());
    return codec_.ReadRegister(reg);
}

bool Ac97Controller::CodecReady() {
    std::lock_guard guard(mutex_);
    return LinkUp(ce::clock::Now());
}

bool Ac97Controller::SpeakerPathOn() {
    CatchUp();
    std::lock_guard guard(mutex_);
    const Nanos now = ce::clock::Now();
    Advance(now);
    return SpeakerOn(now);
}

std::vector<SpeakerChange> Ac97Controller::SpeakerChanges() {
    CatchUp();
    std::lock_guard guard(mutex_);
    Advance(ce::clock::Now());
    return {speaker_changes_.begin(), speaker_changes_.end()};
}

void Ac97Controller::ClearSpeakerChanges() {
    CatchUp();
    std::lock_guard guard(mutex_);
    // speaker_on_ is kept, so the next entry is the next real change and not a repeat of the
    // present state.
    speaker_changes_.clear();
}

uint32_t Ac97Controller::DacRate() {
    CatchUp();
    std::lock_guard guard(mutex_);
    Advance(ce::clock::Now());
    return codec_.DacRate();
}

}  // namespace sim::audio
