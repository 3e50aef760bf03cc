// One seed of devsim soak: the handheld it boots, the events drawn from the seed and the
// checks after each of them. soak_run.cpp runs a seed (the device root, the boot, the
// event loop, the end), soak_events.cpp holds the table of events and what each does, and
// soak_checks.cpp what must hold after every event; cmd_soak.cpp runs the seeds and
// reports.
//
//   SoakRun run(seed, options, ScheduleFor(seed, options, nullptr), false);
//   if (!run.Run()) std::fprintf(stderr, "after %s: %s\n", run.last_event().c_str(), run.why().c_str());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ce/battery.h"
#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/mmsystem.h"
#include "ce/power.h"
#include "ce/seeded_random.h"
#include "ce/trace.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"

// Under a sanitizer, whose own reports end a run that crashes, the soak leaves crashes to
// it and has it record the seed instead.
#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define DEVSIM_SOAK_SANITIZER 1
#endif
#endif

namespace devsim::soak {

using ce::clock::Nanos;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Random = ce::SeededRandom;

// One audio stream of the soak's client on "WAV1:", with the headers it has written.
struct ClientHeader {
    std::vector<uint8_t> data;
    WAVEHDR header{};
    int written = 0;
    int returned = 0;
};
struct ClientStream {
    HWAVEOUT handle = nullptr;
    WAVEFORMATEX format{};
    std::vector<std::unique_ptr<ClientHeader>> headers;
};

// What the audio callbacks report, from the driver's DMA thread.
struct AudioLedger {
    std::mutex mutex;
    std::set<WAVEHDR*> outstanding;  // written and not yet returned
    std::string fault;               // the first thing that went wrong, if any
};
extern AudioLedger* g_ledger;
// True from the drivers' power-down to their power-up: wave messages are dropped then, as
// on the device, so the soak's audio client waits for the resume.
extern std::atomic<bool> g_asleep;

// One suspend as the power manager's thread reports it: the drivers were down at `down`
// (after their PowerDown), their PowerUp began at `wake` and the resume was over at
// `resumed` (Nanos::max() while not yet); and whether the board's outputs were in the
// power-fail service's safe state at the two reports.
struct SuspendNote {
    Nanos down{};
    Nanos wake = Nanos::max();
    Nanos resumed = Nanos::max();
    bool safe_at_down = false;
    bool safe_at_resume = false;
};
struct PowerTimes {
    std::mutex mutex;
    std::vector<SuspendNote> suspends;  // those the soak has not taken yet
};
extern PowerTimes g_power_times;

// The longest a wave message may take in device time: the codec lock's wait (3000 ms) with
// room for the codec accesses around it.
constexpr Nanos kWaveMessageBound = std::chrono::milliseconds(3500);
// How long the speaker path stays on after a close, and how late a change of the path
// may take effect after the call that made it (codec writes cross the AC-link).
constexpr Nanos kCloseSettle = std::chrono::milliseconds(50);
constexpr Nanos kPathLatency = std::chrono::milliseconds(1);
// How late the amplifier thread's turn-off decision may land after a close's 50 ms: its
// codec writes, and a codec lock held for one access meanwhile.
constexpr Nanos kDecisionSlack = std::chrono::milliseconds(5);
// How long before the power manager reports the drivers down their power-down may begin.
constexpr Nanos kPowerDownLead = std::chrono::seconds(1);
// How long after main power failed or glitched the power-fail service may switch the
// outputs without a suspend having begun.
constexpr Nanos kPowerFailWindow = std::chrono::seconds(10);
// A DMA half at the highest output rate (1024 frames at 48000 Hz): the longest a wave
// message that touches no codec register may hold the device lock, since a playing
// stream's next refill waits for it.
constexpr Nanos kLockedMessageBound = std::chrono::microseconds(21333);
// GPIO 46: driven high while the power-fail service holds the board's outputs safe.
constexpr unsigned kSafeOutputsLine = 46;
// The codec's master volume (its mute bit) and the vendor register whose bits 7 and 8
// power the speaker stages down.
constexpr uint32_t kCodecMasterVolume = 0x02;
constexpr uint16_t kCodecMasterMute = 0x8000;
constexpr uint32_t kCodecVendorPower2 = 0x3E;
constexpr uint16_t kCodecSpeakerStagesOff = 0x0180;

// What a stream's callbacks do beyond the ledger: wake a client that waits for its
// buffers (a platform event, set from the DMA thread inside the mix), or close another
// stream when a buffer comes back, as a client may from its callback.
struct CallbackHook {
    HANDLE event = nullptr;
    HWAVEOUT close_on_done = nullptr;
    std::atomic<bool> closed{false};
    MMRESULT close_result = MMSYSERR_NOERROR;
    Nanos close_started{};
    Nanos close_ended{};
};

// The soak client's wave callback: the ledger's account of returned headers, then the
// stream's hook.
void AudioCallback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR);

struct SoakOptions {
    uint64_t seeds = 1;
    uint64_t first = 1;
    double days = 1;
    bool verbose = false;
    bool trace = false;
    // How the device's threads take turns: fifo, free, random or pct[:DEPTH] (seeded by
    // the soak's seed), or replay:FILE.
    std::string schedule = "fifo";
    bool check_determinism = false;
};

// The schedule of one seed's run: random and pct take the soak's seed, so a seed names
// both its faults and its interleaving.
ce::clock::Schedule ScheduleFor(uint64_t seed, const SoakOptions& options, std::string* error);
// The options a replay command repeats besides the seeds.
std::string ReplayOptions(const SoakOptions& options);
// The command that runs the same seeds again up to `seed`, in one process as this run did
// (a seed's run can depend on what the seeds before it left in the process); then the one
// seed alone.
std::string Replay(uint64_t seed, const SoakOptions& options);
// The replay line of the seed that runs now, for reports that end the process.
extern std::string g_current_replay;

// One seed's handheld and its run.
class SoakRun {
  public:
    SoakRun(uint64_t seed, const SoakOptions& options, const ce::clock::Schedule& schedule,
            bool keep_digests)
        : seed_(seed), random_(seed), options_(options), schedule_(schedule),
          keep_digests_(keep_digests) {}
    ~SoakRun() { TearDown(); }

    // The whole seed; false with the reason in why().
    bool Run();
    uint64_t seed() const { return seed_; }
    const std::string& why() const { return why_; }
    const std::string& last_event() const { return last_event_; }
    std::string Summary() const;
    // How many events of each row of kEvents ran, and the device time the seed covered.
    const std::vector<uint64_t>& events_by_kind() const { return by_kind_; }
    Nanos device_time() const { return device_time_; }
    // The device trace's hash over the seed's run, its event count and, when asked for,
    // a digest of each event.
    uint64_t trace_hash() const { return trace_hash_; }
    uint64_t trace_events() const { return trace_events_; }
    std::vector<ce::trace::Digest>& digests() { return digests_; }
    // The decisions of the seed's schedule, as a replay file holds them.
    const std::string& decisions() const { return decisions_; }
    // Takes the trace's figures and the schedule's decisions while the clock still runs
    // (Run does at its end; a caller whose run failed does before it reports).
    void EndTrace();

    // ---- For the events.
    Random& random() { return random_; }
    sim::Board& board() { return *board_; }
    sim::pic::Firmware& pic() { return *pic_->firmware(); }
    void SetAc(bool present) {
        ac_ = present;
        pic().SetExternalPower(present);
        board_->SetAcPresent(present);
    }
    bool ac() const { return ac_; }
    std::vector<ClientStream>& streams() { return streams_; }
    bool audio_up() const { return audio_up_ && !g_asleep.load(); }
    // Lets device time pass until the device is awake.
    bool WaitAwake() {
        return !g_asleep.load() || clock_->RunUntil([] { return !g_asleep.load(); }, std::chrono::hours(1));
    }
    bool RunUntil(const std::function<bool()>& condition, Nanos limit) {
        return clock_->RunUntil(condition, limit);
    }
    bool Fail(const std::string& why) {
        if (why_.empty()) why_ = why;
        return false;
    }
    void Note(const std::string& what) { last_event_ = what; }
    // A wave call of the soak's client, timed in device time: one that takes longer than
    // kWaveMessageBound fails the seed.
    template <class Call>
    MMRESULT Wave(const char* what, Call call) {
        const Nanos before = ce::clock::Now();
        const MMRESULT result = call();
        const Nanos took = ce::clock::Now() - before;
        if (took > kWaveMessageBound)
            Fail(std::string(what) + " took " +
                 std::to_string(std::chrono::duration_cast<milliseconds>(took).count()) +
                 " ms of device time");
        return result;
    }
    // A wave message that touches no codec register holds the device lock for less than a
    // DMA half (kLockedMessageBound) of device time, or a playing stream's refill is late.
    template <class Call>
    MMRESULT WaveLocked(const char* what, Call call) {
        const Nanos before = ce::clock::Now();
        const MMRESULT result = call();
        const Nanos took = ce::clock::Now() - before;
        if (took > kLockedMessageBound && !Disturbed(before, ce::clock::Now())) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "%s took %.3f ms of device time, more than a DMA half at 48000 Hz", what,
                          std::chrono::duration<double, std::milli>(took).count());
            Fail(text);
        }
        return result;
    }
    // A stream opened (successfully) between `started` and `ended`: the speaker path is on
    // at `ended` unless the device slept, the device volume is 0 or the device is in D3 or
    // D4, and a close's turn-off decision due after `started` is cancelled by it.
    void NoteOpen(Nanos started, Nanos ended) {
        ++open_count_;
        opens_.push_back({started, ended, d_state_ <= D2 && !muted_, false});
    }
    // A stream closes: from `started` (before the close call) the speaker path stays on
    // for kCloseSettle if it was on; it was closed by `ended`. With no stream left open the
    // path is off kCloseSettle after it (unless a stream opens meanwhile).
    void NoteClose(Nanos started, Nanos ended) {
        close_windows_.push_back(started);
        last_close_end_ = ended;
        if (open_count_ > 0) --open_count_;
        closes_.push_back({started, ended, open_count_, false});
    }
    // The device power state set through "WAV1:" between `started` and `ended`.
    void NotePowerState(Nanos started, Nanos ended, LONG state) {
        d_state_ = state;
        if (state >= D3) off_calls_.push_back({started, ended});
        power_states_.push_back({ended, state});
    }
    // The device volume set between `started` and `ended` (0 mutes the speaker path).
    void NoteDeviceVolume(Nanos started, Nanos ended, bool muted) {
        muted_ = muted;
        if (muted) off_calls_.push_back({started, ended});
    }
    // Main power failed or glitched now: the power-fail service may switch the outputs
    // until the suspend it asks for has resumed.
    void NotePowerFail() { power_fails_.push_back(ce::clock::Now()); }
    // Another driver held "ACLINK_CONTROL" from `from` to `to`: a change of the speaker
    // path that fell due meanwhile lands once it is free.
    void NoteCodecHold(Nanos from, Nanos to) { codec_holds_.push_back({from, to}); }
    // Whether the device slept, or main power failed, between `from` and `to`.
    bool Disturbed(Nanos from, Nanos to);
    // Whether a suspend that began after `since` with the board's outputs in the
    // power-fail service's safe state has resumed.
    bool SafeSuspendResumedSince(Nanos since) {
        TakeSuspendNotes();
        for (const SuspendNote& n : suspend_notes_)
            if (n.down >= since && n.safe_at_down && n.resumed != Nanos::max()) return true;
        return false;
    }
    // Control codes of "BAT1:", and of "WAV1:" through a handle opened for the call.
    bool BatteryCode(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned = nullptr);
    bool ReadStatus(bool refresh, SYSTEM_POWER_STATUS_EX2* status);
    static bool WaveCode(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size);
    // A hook for a stream's callbacks, kept until the drivers are down.
    CallbackHook* NewHook() {
        hooks_.push_back(std::make_unique<CallbackHook>());
        return hooks_.back().get();
    }
    // A warm restart: the soak's streams close, `before_down` runs, the drivers are unloaded,
    // `after_down` runs, and the device boots again; false with the reason when it did not
    // come back.
    bool Restart(const std::function<void()>& before_down, const std::function<void()>& after_down);
    int suspends = 0;
    int headers = 0;

  private:
    // The steps of Run.
    bool StartSeed();
    void WatchSuspends();
    bool StartUp();
    bool RunEvents();
    bool RunEvent();
    bool EndSeed();

    bool SetUpRoot();
    bool Boot(const std::string& fault);
    void ShutDownDrivers();
    void TearDown();
    bool CheckAfterEvent();
    bool CheckSpeakerPath();
    // The speaker path's checks, on the changes since the last check.
    bool CheckCloseWindows(const std::vector<sim::audio::SpeakerChange>& changes, Nanos now);
    bool CheckPathAsleep(const std::vector<sim::audio::SpeakerChange>& changes, Nanos now);
    bool CheckPathChanges(const std::vector<sim::audio::SpeakerChange>& changes);
    bool CheckOpensTurnOn(Nanos now);
    bool CheckClosesTurnOff(Nanos now);
    bool CheckPathInD3(Nanos now);
    bool CheckPathIdle(Nanos now);
    void ForgetOldPathNotes(Nanos now);
    // The path at `t`, from the state before the kept history and its changes up to `t`.
    bool PathOnAt(Nanos t) const;
    bool SleptBetween(Nanos from, Nanos to) const;
    LONG PowerStateAt(Nanos t) const;
    // When a turn-off decision due at `due` lands at the latest: its codec writes wait
    // while another driver holds the codec lock.
    Nanos DecisionLandsBy(Nanos due) const;
    bool CheckSafeOutputs();
    bool CheckLinkLock();
    void TakeSuspendNotes();
    void ResetAudioNotes();
    // No suspend begins from now on (until the next boot), and none is under way.
    bool QuietForTearDown();
    bool CheckLogs();
    bool CloseAllStreams();

    uint64_t seed_;
    Random random_;
    const SoakOptions& options_;
    const ce::clock::Schedule schedule_;
    const bool keep_digests_;
    uint64_t trace_hash_ = 0;
    uint64_t trace_events_ = 0;
    std::vector<ce::trace::Digest> digests_;
    std::string decisions_;
    std::string root_;
    std::unique_ptr<ce::clock::VirtualTimeScope> clock_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::pic::Attachment> pic_;
    HANDLE bat_ = INVALID_HANDLE_VALUE;
    bool booted_ = false;
    bool audio_up_ = false;
    bool ac_ = false;
    std::vector<ClientStream> streams_;
    AudioLedger ledger_;
    // The speaker path's checks: the path when the last check ended, the closes whose
    // 50 ms may still run, the end of the last close, and whether the device sleeps.
    bool path_on_ = false;
    std::vector<Nanos> close_windows_;
    Nanos last_close_end_{};
    bool asleep_ = false;
    // What the speaker path's policy follows, as the soak's own calls made it: the opens
    // and closes (the soak's streams and its player's), the calls that may switch the
    // path off at once (D3, D4, a device volume of 0), the power states set, and the
    // times main power failed. Kept for a few seconds after the checks that used them.
    struct OpenNote {
        Nanos started, ended;
        bool turns_on;  // in D0 to D2 with the device volume above 0
        bool checked;
    };
    struct CloseNote {
        Nanos started, ended;
        int open_after;  // streams still open after it
        bool checked;
    };
    struct Span {
        Nanos started, ended;
    };
    std::vector<OpenNote> opens_;
    std::vector<CloseNote> closes_;
    std::vector<Span> off_calls_;
    std::vector<Span> codec_holds_;
    std::vector<std::pair<Nanos, LONG>> power_states_;
    std::vector<Nanos> power_fails_;
    std::vector<SuspendNote> suspend_notes_;  // taken from g_power_times
    std::vector<sim::audio::SpeakerChange> path_history_;  // the changes since path_before_
    bool path_before_ = false;
    Nanos booted_at_{};
    Nanos checked_until_{};
    Nanos sleep_checked_until_{};
    int open_count_ = 0;
    LONG d_state_ = D0;
    bool muted_ = false;
    // The power-fail service's safe outputs: seen safe since they were last seen put
    // back, and whether a suspend that began with them safe has resumed since.
    bool safe_seen_ = false;
    bool safe_suspend_resumed_ = false;
    Nanos safe_seen_until_{};
    std::vector<std::unique_ptr<CallbackHook>> hooks_;
    std::string why_;
    std::string last_event_ = "boot";
    std::string boot_fault_;
    int events_ = 0;
    std::vector<uint64_t> by_kind_;
    Nanos device_time_{};
};

// ---- Events -----------------------------------------------------------------------------

// One kind of event, drawn by its weight.
struct Event {
    const char* name;
    int weight;  // how often, against the other rows
    void (*run)(SoakRun& run);
};
// Every kind of event; adding a kind is adding a row.
extern const std::span<const Event> kEvents;
// The index in kEvents of the next event.
size_t DrawEvent(Random& random);

// Faults of a start-up: a window that does not map, an allocation that fails.
struct BootFault {
    const char* name;
    uint64_t region;     // a physical address whose window fails to map, or 0
    unsigned allocation; // the n-th allocation from boot fails, or 0
};
extern const std::span<const BootFault> kBootFaults;

// Every header of the stream is back once the stream has been reset; then it closes.
bool CloseStream(SoakRun& run, ClientStream& s);

}  // namespace devsim::soak
