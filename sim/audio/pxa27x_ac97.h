// The PXA27x AC'97 controller (developer's manual, "AC'97 Controller Unit") with the
// audio codec on its AC-link: global control and status, the codec access semaphore, the
// codec register slots with their AC-link latencies, cold, warm and shut-off of the link,
// and the PCM-out FIFO that the DMA controller feeds (request line 12).
//
// Everything follows the platform clock and is worked out when it is observed: a codec
// write is seen by the codec, and sets command done, one AC-link frame (1/48000 s) after
// it was made; a codec read sets status done and has its value ready for the next slot
// read at the second frame boundary after it; the codec reports ready a settable time
// after its reset line was released and a warm reset was given. With the AC'97 clock off
// (CKEN bit 2), the link in cold reset (GCR bit 1 clear) or shut off (GCR bit 3), no
// access completes and no frame moves.
//
// The codec's reset line is GPIO 113: as a plain GPIO its level, in alternate function 2
// the controller's cold-reset output (GCR bit 1). A cold reset of the controller also
// takes the link out of shut-off.
//
//   auto ac97 = std::make_shared<sim::audio::Ac97Controller>(wiring);
//   ac97->SetFault(sim::audio::CodecFault::kReadTimeout, 2);   // the second codec read
//   std::vector<sim::audio::Ac97Codec::Write> writes = ac97->CodecWrites();
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ce/clock.h"
#include "ce/kobject.h"
#include "ce/mmio.h"
#include "sim/audio/ac97_codec.h"
#include "sim/audio/audio_output.h"
#include "sim/audio/frame_clock.h"
#include "sim/board/plain_registers.h"
#include "sim/board/pxa27x_gpio.h"

namespace sim::pxa27x::ac97 {
constexpr uint32_t kPOCR = 0x000;  // PCM-out control
constexpr uint32_t kPICR = 0x004;  // PCM-in control
constexpr uint32_t kMCCR = 0x008;  // mic-in control
constexpr uint32_t kGCR = 0x00C;   // global control
constexpr uint32_t kPOSR = 0x010;  // PCM-out status
constexpr uint32_t kPISR = 0x014;  // PCM-in status
constexpr uint32_t kMCSR = 0x018;  // mic-in status
constexpr uint32_t kGSR = 0x01C;   // global status
constexpr uint32_t kCAR = 0x020;   // codec access
constexpr uint32_t kPCDR = 0x040;  // PCM data: the PCM-out FIFO (left in 15:0, right in 31:16)
constexpr uint32_t kMCDR = 0x060;  // mic-in data
// Codec register slots: register r of a codec at its block + 2 r (r even).
constexpr uint32_t kPrimaryAudioSlots = 0x200;
constexpr uint32_t kSecondaryAudioSlots = 0x300;
constexpr uint32_t kCodecSlotsEnd = 0x600;  // after the two modem codecs' blocks
constexpr uint32_t kBlockBytes = 0xA00;

constexpr uint32_t kGcrColdReset = 1u << 1;  // 0 holds the AC-link in cold reset
constexpr uint32_t kGcrWarmReset = 1u << 2;  // write 1: warm reset (reads back 0)
constexpr uint32_t kGcrLinkOff = 1u << 3;    // AC-link shut-off
// Interrupt enables: codec GPI (0), resume (4, 5), codec ready (8, 9), status done (18),
// command done (19). They are kept; the controller's own interrupt is not modelled.
constexpr uint32_t kGcrInterruptEnables = 0x000C0331;

constexpr uint32_t kGsrLinkOffDone = 1u << 3;
constexpr uint32_t kGsrPrimaryReady = 1u << 8;
constexpr uint32_t kGsrReadTimedOut = 1u << 15;  // read completion status, write 1 to clear
constexpr uint32_t kGsrStatusDone = 1u << 18;    // write 1 to clear
constexpr uint32_t kGsrCommandDone = 1u << 19;   // write 1 to clear

constexpr uint32_t kPosrFifoError = 1u << 4;  // write 1 to clear
constexpr uint32_t kCarAccessInProgress = 1u << 0;

// The AC-link's frame: 48000 frames a second, whatever the DAC's rate.
constexpr uint32_t kLinkFramesPerSecond = 48000;
constexpr ce::clock::Nanos kLinkFrame{20834};  // 1/48000 s, rounded up
constexpr unsigned kGpioCodecReset = 113;
constexpr unsigned kResetAlternateFunction = 2;  // GPIO 113 as the controller's reset output
}  // namespace sim::pxa27x::ac97

namespace sim::audio {

// Faults of the controller and codec. Each applies to every operation of its kind or only
// to the Nth counted from when it was set: codec slot accesses (reads and writes) for
// kSemaphoreStuck, slot writes for kNoCommandDone, slot reads (each starts one codec read)
// for kReadTimeout and kReadAllOnes, warm resets that would make the codec ready for
// kNeverReady, shut-offs for kNoShutOffDone.
// A change of the speaker path (board amplifier bit, the codec's speaker output stages,
// master volume, DAC power and the link): what the speaker output plays from then on.
struct SpeakerChange {
    ce::clock::Nanos time;
    bool on;
    bool operator==(const SpeakerChange&) const = default;
};

enum class CodecFault {
    kSemaphoreStuck,  // all: CAR bit 0 always reads 1; Nth: that access leaves it set
    kNoCommandDone,   // the write never reaches the codec and command done never comes
    kReadTimeout,     // the read ends with read completion status (GSR bit 15) set
    kReadAllOnes,     // the read returns 0xFFFF
    kNeverReady,      // GSR bit 8 never comes
    kNoShutOffDone,   // GSR bit 3 never comes
};
constexpr size_t kCodecFaultKinds = 6;

class Ac97Controller : public ce::mmio::RegisterModel {
  public:
    struct Wiring {
        std::shared_ptr<pxa27x::Gpio> gpio;           // GPIO 113, the codec's reset line
        std::shared_ptr<PlainRegisters> clocks;       // CKEN bit 2, the AC'97 clock
        std::shared_ptr<PlainRegisters> board_regs;   // bit 0 of word 0: speaker amplifier
        std::shared_ptr<AudioOutput> line;
        std::shared_ptr<AudioOutput> speaker;
    };
    static constexpr ce::clock::Nanos kDefaultReadyDelay = std::chrono::microseconds(500);

    explicit Ac97Controller(Wiring wiring);

    uint32_t Read32(uint32_t offset) override;
    void Write32(uint32_t offset, uint32_t value) override;

    // ---- Board side.
    // CKEN or GPIO 113 may have changed.
    void ClockChanged();
    void ResetLineChanged();
    // The board register word with the amplifier bit was written (the board calls it on
    // every write, so the model follows the bit from then on).
    void BoardRegisterChanged();
    // Called, outside the model's lock, whenever the link may have started or stopped or
    // the DAC rate changed: a DMA channel paced by the PCM-out FIFO looks again.
    void SetLinkObserver(std::function<void()> observer);
    // Called, outside the model's lock, first thing in every call that could change what
    // the PCM-out FIFO makes of a frame (register accesses, the board's changes, the calls
    // below that bring the model up to date), but not in the FIFO calls themselves: a DMA
    // channel that moves frames only when it is looked at moves those due before now
    // while the link is still as they found it.
    void SetCatchUp(std::function<void()> catch_up);

    // ---- The PCM-out FIFO as DMA request line 12 sees it.
    struct PcmOut {
        bool running;  // the link runs and the codec takes frames
        uint32_t rate_hz;
    };
    PcmOut PcmOutAt(ce::clock::Nanos t);
    // When PcmOutAt may next change without a register access (kNever when it cannot).
    ce::clock::Nanos NextLinkChange(ce::clock::Nanos t);
    // What PcmOutAt would give at `t`, without bringing the model up to date: nothing when
    // a codec access lands by then, since what it changes is known only once it has.
    std::optional<PcmOut> PcmOutKnown(ce::clock::Nanos t);
    // A DMA channel starts or stops feeding the FIFO; an unfed FIFO on a running link
    // reports a FIFO error one frame later.
    void SetFed(bool fed, ce::clock::Nanos t);
    // Frames that reached PCDR, one 32-bit word each, playing at clock.Time(first + i).
    void Play(const FrameClock& clock, uint64_t first, const uint32_t* words, size_t count);

    // ---- Tests and the simulator.
    void SetReadyDelay(ce::clock::Nanos delay);
    void SetFault(CodecFault fault, unsigned nth = 0);
    void ClearFault(CodecFault fault);
    std::vector<Ac97Codec::Write> CodecWrites();
    void ClearCodecWrites();
    uint16_t CodecRegister(uint32_t reg);
    // Reads of the controller register at `offset` (below the codec slots) since the model
    // was made: how often a driver polled it, beyond what the access trace keeps.
    uint64_t ReadsOf(uint32_t offset);
    bool CodecReady();  // GSR bit 8 now
    bool SpeakerPathOn();
    // Every change of the speaker path since the model was made (or the history cleared),
    // in time order, each with the moment it took effect (a codec write one AC-link frame
    // after it was made, the link when the codec became ready). The path starts off.
    std::vector<SpeakerChange> SpeakerChanges();
    void ClearSpeakerChanges();
    static constexpr size_t kSpeakerHistoryLimit = size_t{1} << 14;
    uint32_t DacRate();

  private:
    struct Access {
        bool write;
        uint32_t reg;
        bool to_codec;  // a slot of the primary audio codec (others have no codec)
        uint16_t value;
        ce::clock::Nanos done_at;
        bool keeps_semaphore;
        bool times_out;
        bool all_ones;
    };
    struct Fault {
        bool armed = false;
        unsigned nth = 0;
        unsigned seen = 0;
        bool Hit() {
            if (!armed) return false;
            ++seen;
            return nth == 0 || seen == nth;
        }
    };

    // Everything below runs with mutex_ held.
    void Advance(ce::clock::Nanos now);
    // Records a change of the speaker path at `t` (not before the last one recorded).
    void NoteSpeaker(ce::clock::Nanos t);
    void Complete(const Access& access);
    ce::clock::Nanos ReadyAt() const;
    bool LinkUp(ce::clock::Nanos t) const;
    bool FifoErrorAt(ce::clock::Nanos t) const;
    bool SpeakerOn(ce::clock::Nanos t) const;
    uint32_t Gsr(ce::clock::Nanos now) const;
    uint32_t ReadLocked(uint32_t offset, ce::clock::Nanos now);
    uint32_t ReadSlot(uint32_t offset, ce::clock::Nanos now);
    void Issue(uint32_t offset, bool write, uint16_t value, ce::clock::Nanos now);
    void WriteGcr(uint32_t value, ce::clock::Nanos now);
    void WarmReset(ce::clock::Nanos now);
    void UpdateResetLine(ce::clock::Nanos now);
    Fault& FaultOf(CodecFault fault) { return faults_[static_cast<size_t>(fault)]; }
    // Runs the observer after the lock, when the link may have changed.
    void Notify();
    // Runs the catch-up; the lock is not held.
    void CatchUp();

    const Wiring wiring_;
    ce::kernel::HostMutex mutex_;
    std::function<void()> observer_;
    std::function<void()> catch_up_;
    bool changed_ = false;  // the observer is due
    Ac97Codec codec_;
    std::array<uint32_t, pxa27x::ac97::kPrimaryAudioSlots / 4> plain_{};
    std::array<uint64_t, pxa27x::ac97::kPrimaryAudioSlots / 4> reads_{};

    uint32_t gcr_ = 0;
    bool clock_on_ = false;
    bool reset_line_high_ = true;  // pulled up until something drives it
    ce::clock::Nanos released_at_{0};
    ce::clock::Nanos warm_at_;
    bool ready_fault_ = false;
    ce::clock::Nanos ready_delay_ = kDefaultReadyDelay;
    bool shut_off_ = false;
    ce::clock::Nanos shut_off_done_at_;
    ce::clock::Nanos link_event_at_{0};  // last change that could have started the link

    bool car_busy_ = false;
    std::optional<Access> pending_;
    uint16_t read_latch_ = 0;
    bool command_done_ = false;
    bool status_done_ = false;
    bool read_timed_out_ = false;

    bool fed_ = false;
    ce::clock::Nanos unfed_since_{0};
    ce::clock::Nanos fifo_cleared_at_{0};
    bool fifo_error_ = false;

    std::array<Fault, kCodecFaultKinds> faults_{};

    bool AmplifierBit() const;
    bool amplifier_ = false;   // bit 0 of the board register, as of the last write
    bool speaker_on_ = false;  // as last recorded
    std::deque<SpeakerChange> speaker_changes_;
};

}  // namespace sim::audio
