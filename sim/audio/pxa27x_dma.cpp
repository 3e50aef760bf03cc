// The DMA controller. A channel's progress is kept as the descriptor it transfers, the
// bytes moved so far and, for a paced transfer, the frame clock of its run: frame i of a
// run plays at clock.Time(i), and the burst holding frame i is read from memory then.
//
// A look at the channels (the thread's wakes, register accesses, the AC'97 model and the
// outputs) moves every burst due since the last one in blocks, split where the link
// changes. The memory a burst reads is the one it would have read at its moment: a copy of
// the source taken at the last look (`view`) for the bursts due between two looks, since
// under virtual time nothing but the thread's own looks runs in between (the thread
// watches for any other thread running and looks once everything has settled), and the
// memory itself for the bursts due at the moment of the look.
#include "sim/audio/pxa27x_dma.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ce/interrupts.h"
#include "ce/kernel.h"
#include "ce/trace.h"

namespace sim::audio {

namespace dma = pxa27x::dma;
using ce::clock::Nanos;
using ce::kernel::kNever;

namespace {

// An unpaced copy moves 4 bytes every 10 ns and takes at least a microsecond, so that a
// ring of copies advances through time instead of spinning at one instant.
constexpr int64_t kCopyNanosPerFourBytes = 10;
constexpr Nanos kShortestCopy = std::chrono::microseconds(1);
constexpr size_t kLastPlayedLimit = 16;
// In real time the thread looks at least this often while a channel plays, so that the
// outputs follow closely and a late refill is heard about where it came.
constexpr Nanos kRealTimeLook = std::chrono::milliseconds(2);
constexpr Nanos kJustAfter{1};

// A size field of 0 gives 0, which Begin answers with a bus error on a codec transfer, since
// MoveBurst would have nothing to send.
uint32_t BurstBytes(uint32_t dcmd) {
    const unsigned size = (dcmd >> dma::kDcmdSizeShift) & 3u;
    return size == 0 ? 0 : 4u << size;  // 8, 16 or 32 bytes
}

unsigned WidthBytes(uint32_t dcmd) {
    const unsigned width = (dcmd >> dma::kDcmdWidthShift) & 3u;
    return width == 3 ? 4 : width;
}

uint32_t Word(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);  // little-endian, as the processor is
    return w;
}

// The first frame of `clock` that plays at or after `t`.
uint64_t FirstFrameFrom(const FrameClock& clock, Nanos t) {
    if (t <= clock.anchor) return 0;
    const auto since = static_cast<uint64_t>((t - clock.anchor).count());
    uint64_t i = since / 1'000'000'000u * clock.rate_hz +
                 since % 1'000'000'000u * clock.rate_hz / 1'000'000'000u;
    while (clock.Time(i) < t) ++i;
    while (i > 0 && clock.Time(i - 1) >= t) --i;
    return i;
}

}  // namespace

DmaController::DmaController(std::shared_ptr<Ac97Controller> pcm_out, DWORD sys_intr)
    : pcm_out_(std::move(pcm_out)), sys_intr_(sys_intr) {
    ce::trace::Signal("dma run", 0);  // every channel starts stopped
}

// The thread works on this object through a raw pointer, so it has to be joined before the members
// go.
DmaController::~DmaController() {
    Stop();
}

// ---- The thread ------------------------------------------------------------------------

bool DmaController::Start() {
    if (thread_) return true;
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    return thread_ != nullptr;
}

// Waits without holding mutex_: Run needs that lock to see closing_, so waiting under it would
// never end.
void DmaController::Stop() {
    if (!thread_) return;
    {
        std::lock_guard guard(mutex_);
        closing_ = true;
    }
    Kick();
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
}

// Counts the wake-up as well as signalling it. A signal sent while Run is busy stepping finds
// nobody waiting, but the changed generation_ still keeps Run from going to sleep.
void DmaController::Kick() {
    auto lock = ce::kernel::LockKernel();
    ++generation_;
    ce::kernel::NotifyAll(wake_);
}

DWORD DmaController::ThreadMain(LPVOID self) {
    ce::clock::SetThreadName("dma controller");
    static_cast<DmaController*>(self)->Run();
    return 0;
}

void DmaController::Run() {
    // The last wake ended a wait for the present moment: every thread has run at it.
    bool settled = false;
    for (;;) {
        uint64_t seen;
        {
            auto lock = ce::kernel::LockKernel();
            seen = generation_;
        }
        Plan plan;
        Nanos now;
        {
            std::lock_guard guard(mutex_);
            if (closing_) return;
            now = ce::clock::Now();
            StepAll(now, Look::kAt);
            plan = NextEvent(now);
            paced_.store(plan.paced);
            replan_ = false;
        }
        const bool raised = RaiseIfDue();
        const bool virtual_time = ce::clock::IsVirtual();
        if (!virtual_time && plan.paced) plan.deadline = std::min(plan.deadline, now + kRealTimeLook);
        auto lock = ce::kernel::LockKernel();
        if (generation_ != seen) {
            settled = false;
            continue;
        }
        if (!virtual_time || !plan.watch) {
            settled = false;
            ce::kernel::BlockOn(lock, wake_, plan.deadline, "dma controller");
        } else if (!settled || raised) {
            // Bursts fall due before the next event: first let everything that runs at this
            // moment run (an interrupt's handler, the thread that kicked this one), then
            // note the memory it left.
            settled = ce::kernel::BlockOn(lock, wake_, now, "dma controller") ==
                      ce::kernel::Wake::kTimedOut;
        } else {
            settled = false;
            ce::kernel::BlockOnWatching(lock, wake_, plan.deadline, "dma controller");
        }
    }
}

bool DmaController::RaiseIfDue() {
    bool raise;
    {
        std::lock_guard guard(mutex_);
        raise = std::exchange(raise_, false);
    }
    if (raise) ce::interrupts::Raise(sys_intr_);
    return raise;
}

void DmaController::CatchUp() {
    bool replan;
    {
        std::lock_guard guard(mutex_);
        StepAll(ce::clock::Now(), Look::kBefore);
        replan = std::exchange(replan_, false);
    }
    RaiseIfDue();
    if (replan) Kick();
}

Nanos DmaController::Spinning() {
    if (!paced_.load(std::memory_order_relaxed)) return kNever;
    const Nanos due{next_due_.load(std::memory_order_acquire)};
    if (due > ce::clock::Now()) return due;
    bool replan;
    {
        std::lock_guard guard(mutex_);
        StepAll(ce::clock::Now(), Look::kSpin);
        replan = std::exchange(replan_, false);
    }
    RaiseIfDue();
    if (replan) Kick();
    return Nanos(next_due_.load(std::memory_order_acquire));
}

void DmaController::PublishNextDue() {
    Nanos next = kNever;
    for (const Channel& c : channels_)
        if (c.running && c.loaded && c.pace == Channel::Pace::kCodec && !c.stalled)
            next = std::min(next, c.clock.Time(c.next_frame));
    next_due_.store(next.count(), std::memory_order_release);
}

// ---- Channels ---------------------------------------------------------------------------

DmaRun& DmaController::RunOf(Channel& c) {
    // c.run numbers runs from the first ever started, so it stays valid when old records leave the
    // front of the deque: with 3 dropped, run 5 is at index 2.
    return runs_[c.run - runs_dropped_];
}

bool DmaController::RequestMapped(unsigned index) const {
    const uint32_t map = drcmr_[dma::kRequestAc97PcmOut];
    return (map & dma::kDrcmrMapValid) && (map & dma::kDrcmrChannel) == index;
}

void DmaController::StepAll(Nanos now, Look look) {
    for (unsigned i = 0; i < dma::kChannels; ++i)
        if (channels_[i].running) Step(i, now, look);
    PublishNextDue();
}

uint32_t DmaController::SpanBytes(const Channel& c) const {
    if (c.dcmd & dma::kDcmdIncSource) return Length(c);
    return std::min(BurstBytes(c.dcmd), Length(c)) & ~3u;  // every burst reads the same bytes
}

DmaController::Rest DmaController::RestOf(const Channel& c) const {
    // Whole bursts, then what is left of the last word-multiple, then a frame slot that
    // passes unfed for a trailing part of a word (or for a descriptor of no bytes at all).
    const uint32_t burst = BurstBytes(c.dcmd);
    const uint32_t length = Length(c);
    Rest rest{false, 0, c.next_frame};
    if (c.done >= length) {
        if (c.slots == 0 && burst != 0) rest = {true, c.next_frame, c.next_frame + 1};
        return rest;
    }
    if (burst == 0) return rest;
    uint32_t left = length - c.done;
    const uint64_t whole = left / burst;
    if (whole > 0) {
        rest = {true, rest.end + (whole - 1) * (burst / 4), rest.end + whole * (burst / 4)};
        left %= burst;
    }
    if (left >= 4) {
        rest = {true, rest.end, rest.end + left / 4};
        left %= 4;
    }
    if (left > 0) rest = {true, rest.end, rest.end + 1};
    return rest;
}

DmaController::Plan DmaController::NextEvent(Nanos now) {
    Plan plan;
    Nanos next_burst = kNever;
    for (unsigned i = 0; i < dma::kChannels; ++i) {
        const Channel& c = channels_[i];
        if (!c.running || !c.loaded) continue;
        switch (c.pace) {
            case Channel::Pace::kCodec: {
                if (c.stalled) {
                    if (RequestMapped(i))
                        plan.deadline = std::min(plan.deadline, pcm_out_->NextLinkChange(now));
                    break;
                }
                plan.paced = true;
                // The end of the descriptor; the thread waits for it from its last burst on,
                // so that it meets threads due at the same moment in the order it would
                // if it had woken for every burst.
                const Nanos next = c.clock.Time(c.next_frame);
                const Rest rest = RestOf(c);
                Nanos event = c.clock.Time(rest.end);
                if (rest.any && c.clock.Time(rest.last) > now) event = c.clock.Time(rest.last);
                // A change of the link (a codec write landing) is met at the first burst
                // after it, where the channel finds its new rate or that it stops.
                // The next burst finds the link changed (a codec write has landed): the
                // channel stalls there or starts a new frame clock.
                const std::optional<Ac97Controller::PcmOut> link = pcm_out_->PcmOutKnown(now);
                if (!link || !link->running || link->rate_hz != c.clock.rate_hz) event = std::min(event, next);
                const Nanos change = pcm_out_->NextLinkChange(now);
                const uint32_t per = BurstBytes(c.dcmd) / 4;
                if (change < event && per > 0) {
                    const uint64_t from = FirstFrameFrom(c.clock, change);
                    const uint64_t burst =
                        c.next_frame + (from > c.next_frame ? (from - c.next_frame + per - 1) / per * per : 0);
                    event = std::min(event, c.clock.Time(burst));
                }
                plan.deadline = std::min(plan.deadline, event);
                if (rest.any) next_burst = std::min(next_burst, next);
                break;
            }
            case Channel::Pace::kMemory:
                plan.deadline = std::min(plan.deadline, c.memory_done);
                break;
            case Channel::Pace::kNever:
                break;
        }
    }
    plan.watch = next_burst < plan.deadline;
    return plan;
}

void DmaController::Step(unsigned index, Nanos now, Look look) {
    Channel& c = channels_[index];
    const bool at = look != Look::kBefore;
    // Whether the memory is still as the last look saw it (-1: not compared yet), for the
    // descriptor loaded now.
    int same = -1;
    const uint8_t* memory = nullptr;
    auto compare = [&] {
        if (same >= 0) return;
        memory = ce::mmio::HostAddress(c.dsadr, SpanBytes(c));
        same = memory && c.view.size() == SpanBytes(c) &&
               std::memcmp(memory, c.view.data(), c.view.size()) == 0;
    };
    // The source span as a burst due at `t` finds it.
    auto source = [&](Nanos t) -> const uint8_t* {
        compare();
        if (!memory) return nullptr;
        return t < now && !same && c.view.size() == SpanBytes(c) ? c.view.data() : memory;
    };
    while (c.running && c.loaded) {
        if (c.pace == Channel::Pace::kNever) return;
        if (c.pace == Channel::Pace::kMemory) {
            if (c.memory_done > now || (!at && c.memory_done == now)) return;
            uint8_t* from = ce::mmio::HostAddress(c.dsadr, Length(c));
            uint8_t* to = ce::mmio::HostAddress(c.dtadr, Length(c));
            if (Length(c) && (!from || !to)) return BusError(c, c.memory_done);
            if (Length(c)) std::memmove(to, from, Length(c));
            c.done = Length(c);
            Finish(index, c.memory_done, from);
            same = -1;
            continue;
        }
        if (c.stalled && !at) break;
        const Nanos due = c.stalled ? now : c.clock.Time(c.next_frame);
        if (due > now || (!at && due == now)) break;
        if (c.done >= Length(c) && c.slots > 0 && !c.stalled) {
            Finish(index, due, source(due));  // its last frame has played
            same = -1;
            continue;
        }
        if (!RequestMapped(index)) {
            replan_ = replan_ || !c.stalled;
            c.stalled = true;
            break;
        }
        const Ac97Controller::PcmOut pcm = pcm_out_->PcmOutAt(due);
        if (!pcm.running) {
            replan_ = replan_ || !c.stalled;
            c.stalled = true;
            break;
        }
        if (c.stalled || pcm.rate_hz != c.clock.rate_hz) {
            // The codec takes frames again, or at another rate: a new frame clock from now.
            replan_ = true;
            c.stalled = false;
            c.clock = FrameClock{due, pcm.rate_hz};
            c.next_frame = 0;
        }
        // The bursts that follow read the same memory and play on the link as it is until
        // its next change: those due before this look's moment what the last look saw,
        // those due at it the memory as it is.
        const uint8_t* from = source(due);
        Nanos bound = due < now && !same ? now : (at ? now + kJustAfter : now);
        bound = std::min(bound, pcm_out_->NextLinkChange(due));
        MoveBursts(c, due, bound, from);
    }
    if (!at || !c.running || !c.loaded || c.pace != Channel::Pace::kCodec) return;
    if (look == Look::kSpin && same < 0) return;  // nothing moved: the last look stands
    // The look's memory, for the bursts due until the next look.
    compare();
    if (memory && !same) c.view.assign(memory, memory + SpanBytes(c));
    c.looked = now;
}

bool DmaController::SourceChanged(const Channel& c, const uint8_t* source) const {
    return source && !c.at_start.empty() &&
           std::memcmp(source, c.at_start.data(), c.at_start.size()) != 0;
}

void DmaController::MoveBursts(Channel& c, Nanos due, Nanos bound, const uint8_t* source) {
    const uint32_t burst = BurstBytes(c.dcmd);
    const uint32_t length = Length(c);
    const uint64_t whole = (length - std::min(c.done, length)) / burst;
    if (whole == 0 || !source) return MoveBurst(c, due, source);
    // Whole bursts begin every burst / 4 frames; those whose first frame is due before
    // the bound move now (the one due at `due` at least).
    const uint64_t per = burst / 4;
    const uint64_t first_after = FirstFrameFrom(c.clock, bound);
    const uint64_t due_bursts =
        first_after > c.next_frame ? (first_after - c.next_frame + per - 1) / per : 1;
    const uint64_t bursts = std::clamp<uint64_t>(due_bursts, 1, whole);
    const bool increment = (c.dcmd & dma::kDcmdIncSource) != 0;
    if (increment) {
        if (c.done == 0)
            c.at_start.assign(source, source + length);
        else if (!c.late && SourceChanged(c, source))
            c.late = true;
    }
    const size_t count = bursts * per;
    words_.resize(count);
    if (increment) {
        const uint8_t* from = source + c.done;
        std::memcpy(words_.data(), from, 4 * count);
        c.played.insert(c.played.end(), from, from + bursts * burst);
    } else {
        std::fill(words_.begin(), words_.end(), Word(source));
        for (uint64_t b = 0; b < bursts; ++b) c.played.insert(c.played.end(), source, source + burst);
    }
    pcm_out_->Play(c.clock, c.next_frame, words_.data(), count);
    c.next_frame += count;
    c.slots += count;
    c.done += static_cast<uint32_t>(bursts * burst);
    RunOf(c).frames += count;
}

void DmaController::MoveBurst(Channel& c, Nanos t, const uint8_t* source) {
    const uint32_t length = Length(c);
    const bool increment = (c.dcmd & dma::kDcmdIncSource) != 0;
    uint32_t bytes = std::min(BurstBytes(c.dcmd), length - c.done);
    bytes -= bytes % 4;  // a trailing part of a word is not sent
    if (bytes == 0) {
        // A descriptor shorter than a frame: the codec's frame slot passes unfed.
        c.done = length;
        ++c.next_frame;
        ++c.slots;
        return;
    }
    if (!source) return BusError(c, t);
    if (c.done == 0 && increment) {
        c.at_start.assign(source, source + length);
    } else if (!c.late && increment && SourceChanged(c, source)) {
        c.late = true;
    }
    const uint8_t* memory = source + (increment ? c.done : 0);
    uint32_t words[8];
    const size_t count = bytes / 4;
    for (size_t i = 0; i < count; ++i) words[i] = Word(memory + (increment ? 4 * i : 0));
    c.played.insert(c.played.end(), memory, memory + bytes);
    pcm_out_->Play(c.clock, c.next_frame, words, count);
    c.next_frame += count;
    c.slots += count;
    c.done += bytes;
    RunOf(c).frames += count;
}

void DmaController::StartChannel(unsigned index, Nanos now) {
    Channel& c = channels_[index];
    c.running = true;
    c.loaded = false;
    c.stalled = false;
    TraceRunning(now);
    if (runs_.size() >= kHistoryLimit) {
        runs_.pop_front();
        ++runs_dropped_;
    }
    runs_.push_back(DmaRun{index, now});
    c.run = runs_dropped_ + runs_.size() - 1;
    c.clock = FrameClock{now, pcm_out_->PcmOutAt(now).rate_hz};
    c.next_frame = 0;
    if (c.control & dma::kDcsrNoDescFetch)
        Begin(index, now);
    else
        Fetch(index, c.ddadr & ~(dma::kDescriptorAlign - 1), now);
}

void DmaController::StopChannel(Channel& c, Nanos t) {
    if (!c.running) return;
    c.running = false;
    c.loaded = false;
    TraceRunning(t);
    DmaRun& run = RunOf(c);
    run.ended = t;
    if (c.feeding) {
        if (pcm_out_->PcmOutAt(t).running) ++run.fifo_errors;  // the FIFO runs dry
        pcm_out_->SetFed(false, t);
        c.feeding = false;
    }
    if (c.control & dma::kDcsrStopIrqEn) raise_ = true;
}

// The status bit stays until the program writes 1 to it, so the cause can still be read after the
// channel has stopped.
void DmaController::BusError(Channel& c, Nanos t) {
    c.status |= dma::kDcsrBusErrInt;
    raise_ = true;
    StopChannel(c, t);
}

void DmaController::Fetch(unsigned index, uint32_t address, Nanos t) {
    Channel& c = channels_[index];
    const uint8_t* d = ce::mmio::HostAddress(address, 16);
    if (!d) return BusError(c, t);
    // Four words: next descriptor, source, target, command. From here ddadr points to the next
    // descriptor, so this one's own address is kept separately for the history.
    c.ddadr = Word(d);
    c.dsadr = Word(d + 4);
    c.dtadr = Word(d + 8);
    c.dcmd = Word(d + 12);
    c.descriptor = address;
    Begin(index, t);
}

void DmaController::Begin(unsigned index, Nanos t) {
    Channel& c = channels_[index];
    if (c.control & dma::kDcsrNoDescFetch) c.descriptor = 0;
    c.loaded = true;
    c.done = 0;
    c.slots = 0;
    c.started = t;
    c.late = c.repeat = false;
    c.at_start.clear();
    c.played.clear();
    c.view.clear();
    c.looked = t;
    if (const uint8_t* source = ce::mmio::HostAddress(c.dsadr, SpanBytes(c)))
        c.view.assign(source, source + SpanBytes(c));
    if (c.dcmd & dma::kDcmdStartIrqEn) {
        c.status |= dma::kDcsrStartInt;
        raise_ = true;
    }
    const bool flow = (c.dcmd & (dma::kDcmdFlowSource | dma::kDcmdFlowTarget)) != 0;
    if (c.dtadr == dma::kAc97PcdrPhysical && (c.dcmd & dma::kDcmdFlowTarget)) {
        if (WidthBytes(c.dcmd) != 4 || BurstBytes(c.dcmd) == 0) return BusError(c, t);
        c.pace = Channel::Pace::kCodec;
        if (!c.feeding) {
            pcm_out_->SetFed(true, t);
            c.feeding = true;
        }
    } else if (!flow) {
        c.pace = Channel::Pace::kMemory;
        c.memory_done = t + std::max(kShortestCopy, Nanos(Length(c) / 4 * kCopyNanosPerFourBytes));
    } else {
        c.pace = Channel::Pace::kNever;  // no device answers that request line
    }
}

void DmaController::Finish(unsigned index, Nanos t, const uint8_t* source) {
    Channel& c = channels_[index];
    if (!c.late && SourceChanged(c, source)) c.late = true;
    if (c.pace == Channel::Pace::kCodec && (c.dcmd & dma::kDcmdIncSource)) {
        auto last = last_played_.find(c.dsadr);
        c.repeat = last != last_played_.end() && last->second == c.played;
    }
    DmaRun& run = RunOf(c);
    ++run.descriptors;
    if (c.late) ++run.underruns;
    if (c.repeat) ++run.repeats;
    if (ce::trace::Listening()) TraceFinished(index, c, t);
    if (transfers_.size() >= kHistoryLimit) transfers_.pop_front();
    transfers_.push_back({index, c.descriptor, c.dsadr, Length(c), c.started, t, c.late, c.repeat});
    if (c.pace == Channel::Pace::kCodec && (c.dcmd & dma::kDcmdIncSource)) {
        if (last_played_.size() >= kLastPlayedLimit && !last_played_.count(c.dsadr))
            last_played_.clear();
        last_played_[c.dsadr] = std::move(c.played);
    }
    c.played.clear();
    c.loaded = false;
    if (c.dcmd & dma::kDcmdEndIrqEn) {
        c.status |= dma::kDcsrEndInt;
        raise_ = true;
    }
    if ((c.control & dma::kDcsrNoDescFetch) || (c.ddadr & dma::kDdadrStop)) return StopChannel(c, t);
    Fetch(index, c.ddadr & ~(dma::kDescriptorAlign - 1), t);
}

void DmaController::TraceRunning(Nanos t) const {
    if (!ce::trace::Listening()) return;
    uint32_t running = 0;
    for (unsigned i = 0; i < dma::kChannels; ++i)
        if (channels_[i].running) running |= 1u << i;
    ce::trace::Signal("dma run", running, t.count());
}

void DmaController::TraceFinished(unsigned index, const Channel& c, Nanos t) const {
    char text[96];
    std::snprintf(text, sizeof text, "channel %u: descriptor at 0x%08x done, %u bytes", index,
                  c.descriptor, Length(c));
    ce::trace::Mark("dma", text, t.count());
    if (c.late) ce::trace::Mark("underrun", text, t.count());
    if (c.repeat) ce::trace::Mark("repeat", text, t.count());
}

// A stopped channel with its stop interrupt enabled keeps its bit set until it is started or the
// enable is cleared; clearing status bits is not enough.
uint32_t DmaController::Dint() const {
    uint32_t dint = 0;
    for (unsigned i = 0; i < dma::kChannels; ++i) {
        const Channel& c = channels_[i];
        if ((c.status & dma::kDcsrClearOnWrite) || (!c.running && (c.control & dma::kDcsrStopIrqEn)))
            dint |= 1u << i;
    }
    return dint;
}

// ---- Registers --------------------------------------------------------------------------

template <class Read>
auto DmaController::AfterLook(Read read) {
    decltype(read()) value;
    bool replan;
    {
        std::lock_guard guard(mutex_);
        StepAll(ce::clock::Now(), Look::kAt);
        value = read();
        replan = std::exchange(replan_, false);
    }
    RaiseIfDue();
    if (replan) Kick();
    return value;
}

uint32_t DmaController::Read32(uint32_t offset) {
    return AfterLook([&] { return ReadLocked(offset); });
}

uint32_t DmaController::ReadLocked(uint32_t offset) {
    if (offset % 4 != 0) return 0;
    if (offset < dma::kDCSR0 + 4 * dma::kChannels) {
        const Channel& c = channels_[offset / 4];
        return (c.running ? dma::kDcsrRun : dma::kDcsrStopState) | c.control | c.status;
    }
    if (offset == dma::kDALGN) return dalgn_;
    if (offset == dma::kDPCSR) return dpcsr_;
    if (offset == dma::kDINT) return Dint();
    if (offset >= dma::kDRCMR0 && offset < dma::kDRCMR0 + 4 * 64) return drcmr_[(offset - dma::kDRCMR0) / 4];
    if (offset >= dma::kDRCMR64 && offset < dma::kDRCMR64 + 4 * (dma::kRequests - 64))
        return drcmr_[64 + (offset - dma::kDRCMR64) / 4];
    if (offset >= dma::kDDADR0 && offset < dma::kDDADR0 + dma::kChannelStride * dma::kChannels) {
        const Channel& c = channels_[(offset - dma::kDDADR0) / dma::kChannelStride];
        const uint32_t done = c.loaded ? c.done : 0;
        switch ((offset - dma::kDDADR0) % dma::kChannelStride) {
            case 0:
                return c.ddadr;
            case 4:
                return c.dsadr + ((c.dcmd & dma::kDcmdIncSource) ? done : 0);
            case 8:
                return c.dtadr + ((c.dcmd & dma::kDcmdIncTarget) ? done : 0);
            default:
                // The length field counts down: 4096 bytes with 64 moved read as 4032.
                return (c.dcmd & ~dma::kDcmdLength) | (Length(c) - std::min(done, Length(c)));
        }
    }
    return 0;
}

void DmaController::Write32(uint32_t offset, uint32_t value) {
    {
        std::lock_guard guard(mutex_);
        const Nanos now = ce::clock::Now();
        StepAll(now, Look::kAt);
        WriteLocked(offset, value);
        PublishNextDue();
    }
    RaiseIfDue();
    Kick();  // a channel may have started, stopped or been mapped
}

void DmaController::WriteLocked(uint32_t offset, uint32_t value) {
    const Nanos now = ce::clock::Now();
    if (offset % 4 != 0) return;
    if (offset < dma::kDCSR0 + 4 * dma::kChannels) {
        const unsigned index = offset / 4;
        Channel& c = channels_[index];
        // Stored before the run bit is acted on: StartChannel reads the no-fetch bit and
        // StopChannel the stop interrupt enable from it.
        c.control = value & dma::kDcsrControl;
        c.status &= ~(value & dma::kDcsrClearOnWrite);
        // With the mask bit set, the write changes control and status but neither starts nor stops
        // the channel.
        if (!(value & dma::kDcsrMaskRun)) {
            if ((value & dma::kDcsrRun) && !c.running) StartChannel(index, now);
            if (!(value & dma::kDcsrRun) && c.running) StopChannel(c, now);
        }
        // Enabling the stop interrupt on a channel that is already stopped raises it at once.
        if (!c.running && (c.control & dma::kDcsrStopIrqEn)) raise_ = true;
        return;
    }
    if (offset == dma::kDALGN) {
        dalgn_ = value;
    } else if (offset == dma::kDPCSR) {
        dpcsr_ = value;
    } else if (offset >= dma::kDRCMR0 && offset < dma::kDRCMR0 + 4 * 64) {
        drcmr_[(offset - dma::kDRCMR0) / 4] = value & (dma::kDrcmrMapValid | dma::kDrcmrChannel);
    } else if (offset >= dma::kDRCMR64 && offset < dma::kDRCMR64 + 4 * (dma::kRequests - 64)) {
        drcmr_[64 + (offset - dma::kDRCMR64) / 4] = value & (dma::kDrcmrMapValid | dma::kDrcmrChannel);
    } else if (offset >= dma::kDDADR0 && offset < dma::kDDADR0 + dma::kChannelStride * dma::kChannels) {
        Channel& c = channels_[(offset - dma::kDDADR0) / dma::kChannelStride];
        if (c.running) return;  // a running channel's descriptor registers are its own
        switch ((offset - dma::kDDADR0) % dma::kChannelStride) {
            case 0:
                c.ddadr = value;
                break;
            case 4:
                c.dsadr = value;
                break;
            case 8:
                c.dtadr = value;
                break;
            default:
                c.dcmd = value;
                break;
        }
    }
}

// ---- History ----------------------------------------------------------------------------

std::vector<DmaRun> DmaController::Runs() {
    return AfterLook([&] { return std::vector<DmaRun>(runs_.begin(), runs_.end()); });
}

std::vector<DmaTransfer> DmaController::Transfers() {
    return AfterLook([&] { return std::vector<DmaTransfer>(transfers_.begin(), transfers_.end()); });
}

void DmaController::ClearHistory() {
    std::lock_guard guard(mutex_);
    // Runs still going keep their records.
    size_t keep_from = runs_dropped_ + runs_.size();
    // Records leave from the front alone, so the oldest run still going also holds back finished
    // ones behind it: of runs 3, 4 and 5 with 4 running, just 3 is dropped.
    for (const Channel& c : channels_)
        if (c.running) keep_from = std::min(keep_from, c.run);
    while (runs_dropped_ < keep_from && !runs_.empty()) {
        runs_.pop_front();
        // Counted along with each removal, or RunOf would find the wrong record for a running
        // channel.
        ++runs_dropped_;
    }
    transfers_.clear();
}

}  // namespace sim::audio
