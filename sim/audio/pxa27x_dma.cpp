// The DMA controller. A channel's progress is kept as the descriptor it transfers, the
// bytes moved so far and, for a paced transfer, the frame clock of its run: frame i of a
// run plays at clock.Time(i), and the burst holding frame i is read from memory then.
#include "sim/audio/pxa27x_dma.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ce/interrupts.h"
#include "ce/kernel.h"

namespace sim::audio {

namespace dma = pxa27x::dma;
using ce::clock::Nanos;
using ce::kernel::kNever;

namespace {

// An unpaced copy moves 4 bytes every 10 ns and takes at least a microsecond, so that a
// ring of copies advances through time instead of spinning at one instant.
constexpr int64_t kCopyNanosPerFourBytes = 10;
constexpr Nanos kShortestCopy = std::chrono::microseconds(1);
// Source addresses whose last played bytes Finish remembers; a new address beyond these empties
// the whole map first.
constexpr size_t kLastPlayedLimit = 16;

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

}  // namespace

DmaController::DmaController(std::shared_ptr<Ac97Controller> pcm_out, DWORD sys_intr)
    : pcm_out_(std::move(pcm_out)), sys_intr_(sys_intr) {}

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
    for (;;) {
        uint64_t seen;
        {
            auto lock = ce::kernel::LockKernel();
            // Taken before the channels are looked at. A Kick from here on makes the comparison
            // before BlockOn fail, and the loop works out a new deadline instead of sleeping on a
            // stale one.
            seen = generation_;
        }
        Nanos next;
        {
            std::lock_guard guard(mutex_);
            if (closing_) return;
            const Nanos now = ce::clock::Now();
            StepAll(now);
            next = NextEvent(now);
        }
        // Outside the guard, because RaiseIfDue takes mutex_ itself.
        RaiseIfDue();
        auto lock = ce::kernel::LockKernel();
        if (generation_ != seen) continue;
        ce::kernel::BlockOn(lock, wake_, next, "dma controller");
    }
}

// Channel code runs under mutex_ and just sets raise_; the interrupt is raised here after the lock
// is released. Several causes noted in one pass become a single Raise, and the handler tells them
// apart through DINT and the status bits.
void DmaController::RaiseIfDue() {
    bool raise;
    {
        std::lock_guard guard(mutex_);
        raise = std::exchange(raise_, false);
    }
    if (raise) ce::interrupts::Raise(sys_intr_);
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

void DmaController::StepAll(Nanos now) {
    for (unsigned i = 0; i < dma::kChannels; ++i)
        if (channels_[i].running) Step(i, now);
}

// The earliest moment at which Step would have something to do. A playing codec channel waits for
// its next frame, a stalled one for the link; a stalled channel whose request is not mapped adds
// nothing, since the register write that maps it kicks the thread.
Nanos DmaController::NextEvent(Nanos now) {
    Nanos next = kNever;
    for (unsigned i = 0; i < dma::kChannels; ++i) {
        const Channel& c = channels_[i];
        if (!c.running || !c.loaded) continue;
        switch (c.pace) {
            case Channel::Pace::kCodec:
                if (!c.stalled)
                    next = std::min(next, c.clock.Time(c.next_frame));
                else if (RequestMapped(i))
                    next = std::min(next, pcm_out_->NextLinkChange(now));
                break;
            case Channel::Pace::kMemory:
                next = std::min(next, c.memory_done);
                break;
            case Channel::Pace::kNever:
                break;
        }
    }
    return next;
}

// Catches the channel up to `now`, one event per pass. Each event is handled with the time it was
// due, not the time it was noticed, so a thread that wakes late or a register read in between does
// not shift the timeline.
void DmaController::Step(unsigned index, Nanos now) {
    Channel& c = channels_[index];
    while (c.running && c.loaded) {
        // Stays running without progress until a register write stops it.
        if (c.pace == Channel::Pace::kNever) return;
        if (c.pace == Channel::Pace::kMemory) {
            // The whole copy happens at its end; until then the target keeps its old bytes.
            if (c.memory_done > now) return;
            uint8_t* from = ce::mmio::HostAddress(c.dsadr, Length(c));
            uint8_t* to = ce::mmio::HostAddress(c.dtadr, Length(c));
            // An empty copy needs no valid addresses and simply finishes.
            if (Length(c) && (!from || !to)) return BusError(c, c.memory_done);
            if (Length(c)) std::memmove(to, from, Length(c));
            c.done = Length(c);
            Finish(index, c.memory_done);
            continue;
        }
        // A stalled channel has no valid frame time, so it tries again at once on every step.
        const Nanos due = c.stalled ? now : c.clock.Time(c.next_frame);
        if (due > now) return;
        // The slots test makes even an empty descriptor use up one frame before it finishes.
        // Without it, a ring of empty descriptors would loop here forever at one instant.
        if (c.done >= Length(c) && c.slots > 0 && !c.stalled) {
            Finish(index, due);  // its last frame has played
            continue;
        }
        if (!RequestMapped(index)) {
            c.stalled = true;
            return;
        }
        const Ac97Controller::PcmOut pcm = pcm_out_->PcmOutAt(due);
        if (!pcm.running) {
            c.stalled = true;
            return;
        }
        if (c.stalled || pcm.rate_hz != c.clock.rate_hz) {
            // The codec takes frames again, or at another rate: a new frame clock from now.
            c.stalled = false;
            c.clock = FrameClock{due, pcm.rate_hz};
            // Frame numbers count from the start of the clock, so they restart with it.
            c.next_frame = 0;
        }
        MoveBurst(c, due);
    }
}

// Compares the source with the snapshot taken at the descriptor's first burst. Without a snapshot
// (a memory copy, a fixed source, nothing sent yet) the answer is false.
bool DmaController::SourceChanged(const Channel& c) const {
    const uint8_t* now = ce::mmio::HostAddress(c.dsadr, static_cast<uint32_t>(c.at_start.size()));
    return now && !c.at_start.empty() && std::memcmp(now, c.at_start.data(), c.at_start.size()) != 0;
}

void DmaController::MoveBurst(Channel& c, Nanos t) {
    const uint32_t length = Length(c);
    const bool increment = (c.dcmd & dma::kDcmdIncSource) != 0;
    // With 32-byte bursts a length of 42 goes as 32 bytes, then 8 of the remaining 10; the last 2
    // bytes round down to 0 and take the branch below.
    uint32_t bytes = std::min(BurstBytes(c.dcmd), length - c.done);
    bytes -= bytes % 4;  // a trailing part of a word is not sent
    if (bytes == 0) {
        // A descriptor shorter than a frame: the codec's frame slot passes unfed.
        c.done = length;
        // next_frame places the channel on the run's clock, while slots counts within this
        // descriptor; both must move, or Step would come back at the same instant.
        ++c.next_frame;
        ++c.slots;
        return;
    }
    if (c.done == 0 && increment) {
        // The full length is checked and copied before the first frame, so a source that is not
        // entirely mapped fails before anything plays.
        const uint8_t* all = ce::mmio::HostAddress(c.dsadr, length);
        if (!all) return BusError(c, t);
        c.at_start.assign(all, all + length);
    } else if (!c.late && increment && SourceChanged(c)) {
        // The program wrote into the buffer while it was playing. Once set, the comparison is
        // skipped for the rest of the descriptor, and Finish counts it as an underrun.
        c.late = true;
    }
    const uint32_t source = c.dsadr + (increment ? c.done : 0);
    const uint8_t* memory = ce::mmio::HostAddress(source, bytes);
    if (!memory) return BusError(c, t);
    // Room for the largest burst, 32 bytes.
    uint32_t words[8];
    const size_t count = bytes / 4;
    // A fixed source sends its first word for every frame of the burst.
    for (size_t i = 0; i < count; ++i) words[i] = Word(memory + (increment ? 4 * i : 0));
    c.played.insert(c.played.end(), memory, memory + bytes);
    // Must come before next_frame moves on, since it names the first frame of this burst. After 8
    // words the next burst is due 8 frames later.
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
    if (runs_.size() >= kHistoryLimit) {
        runs_.pop_front();
        ++runs_dropped_;
    }
    runs_.push_back(DmaRun{index, now});
    // The running number of the record just added; RunOf turns it back into an index.
    c.run = runs_dropped_ + runs_.size() - 1;
    c.clock = FrameClock{now, pcm_out_->PcmOutAt(now).rate_hz};
    c.next_frame = 0;
    // Without descriptor fetch the channel uses the address and command registers as the program
    // left them.
    if (c.control & dma::kDcsrNoDescFetch)
        Begin(index, now);
    else
        Fetch(index, c.ddadr & ~(dma::kDescriptorAlign - 1), now);
}

// Does nothing on a channel that is already stopped, so the run's end time and FIFO errors are
// recorded once.
void DmaController::StopChannel(Channel& c, Nanos t) {
    if (!c.running) return;
    c.running = false;
    c.loaded = false;
    DmaRun& run = RunOf(c);
    run.ended = t;
    if (c.feeding) {
        // Asked before SetFed, at the moment of the stop: a link that is not taking frames loses
        // nothing.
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

// Resets what belongs to one descriptor and chooses its pace. The frame clock and next_frame are
// left alone, so the first burst of a chained descriptor falls due exactly where the previous one
// ended.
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
    if (c.dcmd & dma::kDcmdStartIrqEn) {
        c.status |= dma::kDcsrStartInt;
        raise_ = true;
    }
    const bool flow = (c.dcmd & (dma::kDcmdFlowSource | dma::kDcmdFlowTarget)) != 0;
    if (c.dtadr == dma::kAc97PcdrPhysical && (c.dcmd & dma::kDcmdFlowTarget)) {
        // One frame is one 32-bit word, so a narrower width cannot feed the FIFO.
        if (WidthBytes(c.dcmd) != 4 || BurstBytes(c.dcmd) == 0) return BusError(c, t);
        c.pace = Channel::Pace::kCodec;
        // Set once and kept across chained descriptors, so the FIFO does not count as unfed
        // between two buffers; StopChannel takes it back.
        if (!c.feeding) {
            pcm_out_->SetFed(true, t);
            c.feeding = true;
        }
    } else if (!flow) {
        c.pace = Channel::Pace::kMemory;
        // 4096 bytes take 1024 x 10 = 10240 ns; anything below 400 bytes takes the minimum of 1000
        // ns.
        c.memory_done = t + std::max(kShortestCopy, Nanos(Length(c) / 4 * kCopyNanosPerFourBytes));
    } else {
        c.pace = Channel::Pace::kNever;  // no device answers that request line
    }
}

void DmaController::Finish(unsigned index, Nanos t) {
    Channel& c = channels_[index];
    // A last look, when the final frame has played: it catches writes made after the last burst
    // was read.
    if (!c.late && SourceChanged(c)) c.late = true;
    if (c.pace == Channel::Pace::kCodec && (c.dcmd & dma::kDcmdIncSource)) {
        // A repeat means that the same address played exactly the same bytes the last time, as
        // when a ring comes round to a buffer that was not refilled.
        auto last = last_played_.find(c.dsadr);
        c.repeat = last != last_played_.end() && last->second == c.played;
    }
    DmaRun& run = RunOf(c);
    ++run.descriptors;
    if (c.late) ++run.underruns;
    if (c.repeat) ++run.repeats;
    if (transfers_.size() >= kHistoryLimit) transfers_.pop_front();
    // Recorded before the channel goes on, because Fetch overwrites the addresses and the command.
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
    // ddadr already holds the successor, so the stop bit ends the chain after the descriptor that
    // carries it.
    if ((c.control & dma::kDcsrNoDescFetch) || (c.ddadr & dma::kDdadrStop)) return StopChannel(c, t);
    Fetch(index, c.ddadr & ~(dma::kDescriptorAlign - 1), t);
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

uint32_t DmaController::Read32(uint32_t offset) {
    uint32_t value;
    {
        std::lock_guard guard(mutex_);
        // Brings the channels up to the present first, so the program reads the progress of this
        // moment and not that of the thread's last wake-up.
        StepAll(ce::clock::Now());
        value = ReadLocked(offset);
    }
    RaiseIfDue();
    return value;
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
        // Time that has already passed is settled under the old register values before the write
        // changes them.
        StepAll(now);
        WriteLocked(offset, value);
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
    std::lock_guard guard(mutex_);
    StepAll(ce::clock::Now());
    return {runs_.begin(), runs_.end()};
}

std::vector<DmaTransfer> DmaController::Transfers() {
    std::lock_guard guard(mutex_);
    StepAll(ce::clock::Now());
    return {transfers_.begin(), transfers_.end()};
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
