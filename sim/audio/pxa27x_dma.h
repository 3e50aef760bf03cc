// The PXA27x DMA controller (developer's manual, "DMA Controller") as far as a driver's
// descriptor chain into the AC'97 PCM-out FIFO needs it: per-channel DCSR (run, stop
// state, the start, end and bus-error interrupts, write one to clear), the descriptor
// registers DDADR, DSADR, DTADR and DCMD, descriptor fetch from physical memory (the
// platform's common buffers), the request map DRCMR and DINT. A channel raises the
// controller's system interrupt when one of its interrupt bits is set.
//
// A descriptor into PCDR (0x40500040) with flow control by target, on a channel that
// request line 12 maps to, is paced by the codec: one 4-byte stereo frame per period of
// the DAC's rate, read from memory one burst (DCMD size) at a time at the moment the
// burst is due, so a half of a ring that is refilled too late plays stale, as on the
// device. While the link does not run (clock off, reset, shut off) the channel waits.
// The end of a descriptor comes when its last frame has played; the channel then raises
// its end interrupt (if DCMD asks for it) and follows the next-descriptor link, or stops
// at a link with its stop bit set. A descriptor between two memory ranges without flow
// control is copied at 400 MB/s; one paced by another device's request line waits for
// ever, since no other device is modelled. A descriptor or buffer outside memory, or a
// PCDR transfer that is not 4 bytes wide, is a bus error: the channel stops.
//
// The controller runs a platform thread of its own that delivers each interrupt at its
// time on the platform clock. The bursts between are moved in blocks, each burst with the
// memory as it was at its own moment: under virtual time the thread also wakes whenever
// another thread has run (BlockOnWatching) and notes the memory that thread left, so a
// refill that comes in the middle of a half is heard from the burst after it, as on the
// device. Register reads, the AC'97 model before it changes (SetCatchUp) and the outputs
// before they are read bring the channels up to date first, so what they show is exact
// whenever they are looked at. A thread that busy-waits on the OS timer moves the bursts
// itself (Spinning), and its spin meets each burst's moment as it would meet the thread's
// wait for that burst.
//
//   auto dma = std::make_shared<sim::audio::DmaController>(ac97, sim::board::kIrqDma);
//   ce::mmio::AddRegion(0x40000000, sim::pxa27x::dma::kBlockBytes, dma, "dma controller");
//   dma->Start();
//   ...
//   for (const sim::audio::DmaTransfer& t : dma->Transfers()) { ... }
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ce/clock.h"
#include "ce/kobject.h"
#include "ce/mmio.h"
#include "ce/types.h"
#include "sim/audio/frame_clock.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/board/pxa27x_dma_registers.h"


namespace sim::audio {

// One run of a channel, from the write that set RUN to the moment it stopped.
struct DmaRun {
    unsigned channel = 0;
    ce::clock::Nanos started{};
    ce::clock::Nanos ended = ce::kernel::kNever;  // kNever while it runs
    uint64_t frames = 0;       // frames delivered to PCDR
    unsigned descriptors = 0;  // descriptors finished
    // Descriptors whose source bytes changed while they were being played: the refill had
    // not finished when the transfer began, and what was read before the change is stale.
    unsigned underruns = 0;
    // Descriptors played with exactly the bytes of their previous transfer from the same
    // memory: a refill that came only after the whole half had played (or one that wrote
    // the same bytes again, as silence or a tone whose period divides the half does).
    unsigned repeats = 0;
    // Times the PCM-out FIFO ran empty on a running link because the run ended.
    unsigned fifo_errors = 0;
};

// One descriptor's transfer.
struct DmaTransfer {
    unsigned channel;
    uint32_t descriptor;  // its physical address (0 without descriptor fetch)
    uint32_t source;
    uint32_t bytes;
    ce::clock::Nanos started;
    ce::clock::Nanos ended;
    bool late_refill;  // counted in the run's underruns
    bool repeat;       // counted in the run's repeats
};

class DmaController : public ce::mmio::RegisterModel {
  public:
    DmaController(std::shared_ptr<Ac97Controller> pcm_out, DWORD sys_intr);
    ~DmaController() override;

    uint32_t Read32(uint32_t offset) override;
    void Write32(uint32_t offset, uint32_t value) override;

    // Starts and ends the controller's platform thread.
    bool Start();
    void Stop();
    // Something the paced channels wait for may have changed (the AC'97 link).
    void Kick();
    // Moves what was due before now (the AC'97 model and the outputs call it first thing
    // when they change or are read).
    void CatchUp();
    // A thread reads the OS timer's counter, as a busy-wait does (the timer calls it on
    // every read of OSCR0, before the read charges the clock): moves what is due now and
    // returns when the next burst is due (kNever when none is), which ends the spin's step
    // there, as the wait for that burst would if the thread waited for every burst.
    ce::clock::Nanos Spinning();

    std::vector<DmaRun> Runs();
    std::vector<DmaTransfer> Transfers();
    void ClearHistory();

    static constexpr size_t kHistoryLimit = size_t{1} << 14;

  private:
    struct Channel {
        uint32_t control = 0;  // the DCSR control bits
        uint32_t status = 0;   // latched interrupt bits
        bool running = false;
        uint32_t ddadr = 0, dsadr = 0, dtadr = 0, dcmd = 0;
        bool loaded = false;  // a descriptor is being transferred
        uint32_t descriptor = 0;
        uint32_t done = 0;   // bytes of it moved
        uint64_t slots = 0;  // codec frame slots it has taken
        enum class Pace { kCodec, kMemory, kNever } pace = Pace::kNever;
        bool stalled = false;
        bool feeding = false;
        FrameClock clock;
        uint64_t next_frame = 0;
        ce::clock::Nanos memory_done{};  // when an unpaced copy ends
        ce::clock::Nanos started{};
        std::vector<uint8_t> at_start;  // the source as it was when the transfer began
        std::vector<uint8_t> played;
        // The source as it was at the last look (at `looked`), and so for every burst due
        // after it until another thread runs.
        std::vector<uint8_t> view;
        ce::clock::Nanos looked{};
        bool late = false;
        bool repeat = false;
        size_t run = 0;  // index in runs_
    };

    // How far a look brings the channels: to what was due before now, or also to what is
    // due now (for a spin, keeping the last look's memory unless a burst moved).
    enum class Look { kBefore, kAt, kSpin };
    struct Plan {
        ce::clock::Nanos deadline = ce::kernel::kNever;
        bool watch = false;  // a burst falls due before the deadline
        bool paced = false;  // a channel moves frames for the codec
    };
    // Where the rest of a descriptor's bursts begin: the first frame of its last burst and
    // the frame at which it ends (any is false when no burst is left).
    struct Rest {
        bool any;
        uint64_t last;
        uint64_t end;
    };

    // Everything below runs with mutex_ held.
    void StepAll(ce::clock::Nanos now, Look look);
    void Step(unsigned index, ce::clock::Nanos now, Look look);
    Plan NextEvent(ce::clock::Nanos now);
    Rest RestOf(const Channel& c) const;
    uint32_t SpanBytes(const Channel& c) const;
    // Moves the bursts due from `due` on that play on the link as it is and read the same
    // memory: `source` is the descriptor's source span as those bursts find it.
    void MoveBursts(Channel& c, ce::clock::Nanos due, ce::clock::Nanos bound, const uint8_t* source);
    void StartChannel(unsigned index, ce::clock::Nanos now);
    void StopChannel(Channel& c, ce::clock::Nanos t);
    void BusError(Channel& c, ce::clock::Nanos t);
    void Fetch(unsigned index, uint32_t address, ce::clock::Nanos t);
    void Begin(unsigned index, ce::clock::Nanos t);
    void MoveBurst(Channel& c, ce::clock::Nanos t, const uint8_t* source);
    void Finish(unsigned index, ce::clock::Nanos t, const uint8_t* source);
    bool SourceChanged(const Channel& c, const uint8_t* source) const;
    bool RequestMapped(unsigned index) const;
    uint32_t Length(const Channel& c) const { return c.dcmd & pxa27x::dma::kDcmdLength; }
    DmaRun& RunOf(Channel& c);
    uint32_t Dint() const;
    uint32_t ReadLocked(uint32_t offset);
    // Brings the channels up to date to now, returns what `read` gives under the lock,
    // and after it raises what fell due and has the thread plan again if the look started
    // or stopped a channel's frame clock.
    template <class Read>
    auto AfterLook(Read read);
    void WriteLocked(uint32_t offset, uint32_t value);
    // Raises the interrupt after the lock when a channel set an interrupt bit; true when it
    // did.
    bool RaiseIfDue();
    // The timeline's view: the run bits of the channels, a descriptor that finished.
    void TraceRunning(ce::clock::Nanos t) const;
    void TraceFinished(unsigned index, const Channel& c, ce::clock::Nanos t) const;

    const std::shared_ptr<Ac97Controller> pcm_out_;
    const DWORD sys_intr_;
    ce::kernel::HostMutex mutex_;
    std::array<Channel, pxa27x::dma::kChannels> channels_{};
    std::array<uint32_t, pxa27x::dma::kRequests> drcmr_{};
    uint32_t dalgn_ = 0, dpcsr_ = 0;
    bool raise_ = false;
    // A look by another thread restarted or stopped a channel's frame clock: the thread
    // plans again.
    bool replan_ = false;
    std::deque<DmaRun> runs_;
    size_t runs_dropped_ = 0;  // runs_ index base
    std::deque<DmaTransfer> transfers_;
    std::map<uint32_t, std::vector<uint8_t>> last_played_;  // by source address
    std::vector<uint32_t> words_;  // the frames of a block on their way to PCDR
    // Whether a channel moves frames for the codec, so that a spin has bursts to meet, and
    // when the next of its bursts is due (never later than it is), for a spin that reads
    // the timer between bursts without taking the lock.
    std::atomic<bool> paced_{false};
    std::atomic<int64_t> next_due_{ce::kernel::kNever.count()};
    void PublishNextDue();

    // The thread, and what wakes it (guarded by the kernel lock).
    HANDLE thread_ = nullptr;
    bool closing_ = false;
    ce::kernel::WaitQueue wake_;
    uint64_t generation_ = 0;
    static DWORD ThreadMain(LPVOID self);
    void Run();
};

}  // namespace sim::audio
