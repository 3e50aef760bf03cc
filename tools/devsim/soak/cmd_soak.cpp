// devsim soak: seeded fault soak of the booted handheld. For each seed, a simulated stretch
// of device time (a day unless --days says otherwise) on the virtual clock, with random
// faults and activity drawn from the seed: the microcontroller falls silent, garbles, splits
// or delays its answers, external power flaps, the pack is swapped, main power fails or
// glitches (also during a suspend), the device suspends and resumes, restarts its drivers
// while another thread calls them, a start-up finds a window that does not map or an
// allocation that fails; programs poll the gauge's private codes and answer its charge
// question; audio streams are opened, written, looped, reset and closed on "WAV1:", their
// volume and rate and the device's volume, output rate and power state change, clients
// write each buffer as one comes back or close a stream from another's callback, another
// thread changes a stream while it closes, applications read codec registers and another
// driver holds the codec lock, and sounds play through devsim play's player.
//
// After every event the run checks what must always hold: a status read without refresh
// does not wait for the gauge, the status record is in its ranges, a compact status is a
// record the gauge published (never one a cycle is halfway through), every audio header
// written comes back exactly once, no wave call takes longer than its bound (3.5 s, and a
// DMA half for one that touches no codec register), wave messages of two threads run one
// at a time, the speaker path follows its policy through opens, closes, their 50 ms, D3
// and D4, the device volume and sleep, "ACLINK_CONTROL" is held only inside a codec access
// and no codec write lands while another driver holds it, the codec's two speaker settings
// agree, and the power-fail service keeps the board's outputs safe until its own suspend
// has resumed; at the end of the seed the battery log's lines are well formed and in time
// order. A deadlock (the virtual clock's report), a crash or any failed check prints the
// seed and the command that replays exactly that run, and the soak exits 1.
//
// The device's threads take turns under a schedule: fifo, or with --schedule random or pct
// an interleaving drawn from the seed as well, so that a seed names one run exactly. Each
// seed's run is hashed as a device trace (turns, register accesses, registry and file
// writes, audio frames); --check-determinism runs every seed twice and names the first
// event where the two runs part.
//
// Each kind of event is one row of kEvents; adding a kind is adding a row.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "battery/gauge/gauge_control.h"
#include "ce/battery.h"
#include "ce/clock.h"
#include "ce/devices.h"
#include "ce/faults.h"
#include "ce/files.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "ce/power.h"
#include "ce/process.h"
#include "ce/regfile.h"
#include "ce/seeded_random.h"
#include "ce/trace.h"
#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/stop_signals.h"
#include "cli/timeline_output.h"
#include "device/player.h"
#include "device/record_ranges.h"
#include "device/session.h"
#include "sim/board/board.h"
#include "sim/pic/attach.h"
#include "soak/soak_report.h"
#include "soak/soak_shard.h"

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#include <sanitizer/common_interface_defs.h>
#define DEVSIM_SOAK_SANITIZER 1
#endif
#endif

namespace devsim {
namespace {

using ce::clock::Nanos;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kEventsPerDay = 400;
constexpr Nanos kDay = std::chrono::hours(24);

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
AudioLedger* g_ledger = nullptr;
// True from the drivers' power-down to their power-up: wave messages are dropped then, as
// on the device, so the soak's audio client waits for the resume.
std::atomic<bool> g_asleep{false};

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
PowerTimes g_power_times;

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

void AudioCallback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    if (message != MM_WOM_DONE || !g_ledger) return;
    {
        std::lock_guard<std::mutex> lock(g_ledger->mutex);
        auto* header = reinterpret_cast<WAVEHDR*>(param1);
        if (g_ledger->outstanding.erase(header) == 0 && g_ledger->fault.empty())
            g_ledger->fault = "a header came back that was not queued (twice, or never written)";
    }
    auto* hook = reinterpret_cast<CallbackHook*>(instance);
    if (!hook) return;
    if (hook->close_on_done && !hook->closed.load()) {
        hook->close_started = ce::clock::Now();
        hook->close_result = waveOutClose(hook->close_on_done);
        hook->close_ended = ce::clock::Now();
        hook->closed.store(true);
    }
    if (hook->event) SetEvent(hook->event);
}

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
ce::clock::Schedule ScheduleFor(uint64_t seed, const SoakOptions& options, std::string* error) {
    std::string text = options.schedule;
    if (text == "random" || text == "pct")
        text += ":" + std::to_string(seed);
    else if (text.rfind("pct:", 0) == 0)
        text = "pct:" + std::to_string(seed) + text.substr(3);
    auto schedule = ce::clock::Schedule::Parse(text, error);
    return schedule ? *schedule : ce::clock::Schedule{};
}

// The options a replay command repeats besides the seeds.
std::string ReplayOptions(const SoakOptions& options) {
    char days[32];
    std::snprintf(days, sizeof days, "%g", options.days);
    std::string text = std::string(" --days ") + days;
    if (options.schedule != "fifo") text += " --schedule " + options.schedule;
    return text;
}

// The command that runs the same seeds again up to `seed`, in one process as this run did
// (a seed's run can depend on what the seeds before it left in the process); then the one
// seed alone.
std::string Replay(uint64_t seed, const SoakOptions& options) {
    char text[256];
    if (seed == options.first)
        std::snprintf(text, sizeof text, "devsim soak --seeds 1 --first %" PRIu64 "%s", seed,
                      ReplayOptions(options).c_str());
    else
        std::snprintf(text, sizeof text,
                      "devsim soak --seeds %" PRIu64 " --first %" PRIu64 "%s (this seed "
                      "alone: --seeds 1 --first %" PRIu64 ")",
                      seed - options.first + 1, options.first, ReplayOptions(options).c_str(), seed);
    return text;
}

// The replay line of the seed that runs now, for reports that end the process.
std::string g_current_replay;

#ifndef DEVSIM_SOAK_SANITIZER
// A crash of the device under test (a driver that reads memory it freed, say) ends the soak
// with the seed's replay line, as a failed check does; the text is made before the seed
// runs, so the handler only writes it.
std::string g_crash_report;

void OnCrash(int signal) {
    if (!g_crash_report.empty()) {
        const ssize_t ignored = write(STDERR_FILENO, g_crash_report.data(), g_crash_report.size());
        (void)ignored;
    }
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void CatchCrashes(const std::string& replay) {
    g_crash_report = "devsim soak: the run crashed\n  replay: " + replay + "\n";
    static const bool installed = [] {
        for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(signal, OnCrash);
        return true;
    }();
    (void)installed;
}
#endif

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
    bool SetUpRoot();
    bool Boot(const std::string& fault);
    void TearDown();
    bool CheckAfterEvent();
    bool CheckSpeakerPath();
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

void PicSilence(SoakRun& run) {
    sim::pic::Faults faults;
    faults.silent = true;
    run.pic().SetFaults(faults);
}

void PicGarbage(SoakRun& run) {
    sim::pic::Faults faults;
    switch (run.random().In(0, 3)) {
        case 0: faults.wrong_lead = true; break;
        case 1: faults.wrong_checksum = true; break;
        case 2: faults.extra_bytes = static_cast<size_t>(run.random().In(1, 30)); break;
        default: faults.missing_bytes = static_cast<size_t>(run.random().In(1, 18)); break;
    }
    run.pic().SetFaults(faults);
}

void PicSplit(SoakRun& run) {
    sim::pic::Faults faults;
    for (int i = static_cast<int>(run.random().In(1, 4)); i > 0; --i)
        faults.chunks.push_back(static_cast<size_t>(run.random().In(1, 9)));
    faults.chunk_pause = milliseconds(run.random().In(0, 120));
    run.pic().SetFaults(faults);
}

void PicLate(SoakRun& run) {
    sim::pic::Faults faults;
    faults.chunks = {static_cast<size_t>(run.random().In(0, 2))};
    faults.chunk_pause = milliseconds(run.random().In(200, 2000));
    run.pic().SetFaults(faults);
}

void PicRecovers(SoakRun& run) {
    run.pic().ClearFaults();
}

void AcToggle(SoakRun& run) {
    run.SetAc(!run.ac());
}

void AcFlapping(SoakRun& run) {
    for (int i = static_cast<int>(run.random().In(2, 9)); i > 0; --i) {
        run.SetAc(!run.ac());
        Sleep(static_cast<DWORD>(run.random().In(1, 3000)));
    }
}

void PackSwap(SoakRun& run) {
    sim::pic::PackConfig pack;
    pack.chemistry = run.random().Chance(4) ? sim::pic::Chemistry::kAlkaline : sim::pic::Chemistry::kNiMH;
    pack.capacity_mah = static_cast<int>(run.random().In(1000, 5000));
    pack.state_of_charge = static_cast<double>(run.random().In(0, 100)) / 100.0;
    pack.external_power = run.ac();
    const bool out_for_a_while = run.random().Chance(2);
    // The pack changes; the load and the microcontroller's counters are the board's.
    run.pic().WithPack([&](sim::pic::BatteryPack& p) {
        sim::pic::PackConfig empty = pack;
        empty.fitted = !out_for_a_while;
        p.SwapPack(empty, ce::clock::Now());
    });
    if (out_for_a_while) {
        Sleep(static_cast<DWORD>(run.random().In(1000, 60000)));
        run.pic().WithPack([&](sim::pic::BatteryPack& p) { p.SwapPack(pack, ce::clock::Now()); });
    }
}

void PowerFailure(SoakRun& run) {
    run.board().RaisePowerFail(milliseconds(run.random().In(50, 4000)));
    run.NotePowerFail();
    ++run.suspends;
}

void PowerGlitch(SoakRun& run) {
    run.board().RaisePowerGlitch(milliseconds(run.random().In(1, 6)));
    run.NotePowerFail();
}

void SuspendAndResume(SoakRun& run) {
    ce::power::SetSuspendDuration(milliseconds(run.random().In(100, 600000)));
    PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
    ++run.suspends;
}

// Opens a stream of a random format with the soak's callback (and `hook`); false when it
// did not open. Unless `common`, now and then at a rate far below the output's (7 Hz) or
// one the driver refuses.
bool OpenStream(SoakRun& run, ClientStream& stream, CallbackHook* hook = nullptr, bool common = false) {
    const WORD channels = static_cast<WORD>(run.random().In(1, 2));
    const WORD bits = run.random().Chance(2) ? 8 : 16;
    static constexpr DWORD kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 7, 96000};
    const DWORD rate = kRates[run.random().In(0, common ? 6 : 8)];
    const WORD align = static_cast<WORD>(channels * bits / 8);
    stream.format = WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
    const Nanos started = ce::clock::Now();
    if (run.Wave("waveOutOpen", [&] {
            return waveOutOpen(&stream.handle, 0, &stream.format,
                               reinterpret_cast<DWORD_PTR>(&AudioCallback),
                               reinterpret_cast<DWORD_PTR>(hook), CALLBACK_FUNCTION);
        }) != MMSYSERR_NOERROR)
        return false;
    run.NoteOpen(started, ce::clock::Now());
    return true;
}

void AudioOpen(SoakRun& run) {
    if (!run.audio_up() || run.streams().size() >= 4) return;
    ClientStream stream;
    if (OpenStream(run, stream)) run.streams().push_back(std::move(stream));
}

ClientStream* PickStream(SoakRun& run) {
    if (run.streams().empty()) return nullptr;
    return &run.streams()[static_cast<size_t>(run.random().In(0, run.streams().size() - 1))];
}

// Writes one header (or, with `loop`, a loop of two) to a stream, of up to `max_frames`
// frames each.
void WriteHeadersTo(SoakRun& run, ClientStream& s, bool loop, int64_t max_frames = 6000);
void WriteHeaders(SoakRun& run, bool loop) {
    if (!run.audio_up()) return;
    if (ClientStream* s = PickStream(run)) WriteHeadersTo(run, *s, loop);
}

void AudioWrite(SoakRun& run) {
    WriteHeaders(run, false);
}

void AudioLoop(SoakRun& run) {
    WriteHeaders(run, true);
}

void AudioReset(SoakRun& run) {
    if (!run.audio_up()) return;
    if (ClientStream* s = PickStream(run)) {
        if (run.random().Chance(2))
            run.WaveLocked("waveOutBreakLoop", [&] { return waveOutBreakLoop(s->handle); });
        else
            run.WaveLocked("waveOutReset", [&] { return waveOutReset(s->handle); });
    }
}

void AudioPause(SoakRun& run) {
    if (!run.audio_up()) return;
    if (ClientStream* s = PickStream(run)) {
        run.WaveLocked("waveOutPause", [&] { return waveOutPause(s->handle); });
        Sleep(static_cast<DWORD>(run.random().In(1, 2000)));
        run.Wave("waveOutRestart", [&] { return waveOutRestart(s->handle); });
    }
}

void AudioClose(SoakRun& run);
void AudioCloseTwo(SoakRun& run);
void AudioReopen(SoakRun& run);

// A sound played as devsim play plays a file: one stream of its own, its whole data
// queued paused and restarted, mixed with the soak's streams; it must play to its end
// and come back with every header unless the device suspends on the way.
void PlaySound(SoakRun& run) {
    if (!run.audio_up()) return;
    static constexpr uint32_t kRates[] = {8000, 11025, 22050, 32000, 44100, 48000, 12345};
    sim::audio::PcmFile file;
    file.rate_hz = kRates[run.random().In(0, std::size(kRates) - 1)];
    file.channels = static_cast<uint16_t>(run.random().In(1, 2));
    file.bits = run.random().Chance(2) ? 8 : 16;
    const uint64_t frames = file.rate_hz * static_cast<uint64_t>(run.random().In(1, 30)) / 20;
    file.data.resize(frames * file.FrameBytes());
    for (uint8_t& b : file.data) b = static_cast<uint8_t>(run.random().Next());
    const double seconds_long = static_cast<double>(frames) / file.rate_hz;

    Player player(run.board());
    std::string error;
    const Nanos open_started = ce::clock::Now();
    if (!player.Play({std::move(file)}, &error)) {
        if (!run.audio_up()) return;  // the device went to sleep under it
        run.Fail("a sound did not start playing: " + error);
        return;
    }
    run.NoteOpen(open_started, ce::clock::Now());
    const int suspends_before = ce::power::SuspendCount();
    const bool done = run.RunUntil([&] { return player.Finished(); },
                                   std::chrono::duration_cast<Nanos>(
                                       std::chrono::duration<double>(seconds_long)) + seconds(30));
    const bool slept = g_asleep.load() || ce::power::SuspendCount() != suspends_before;
    const PlayProgress progress = player.Progress();
    const Nanos close_started = ce::clock::Now();
    const PlayReport report = player.Finish();
    run.NoteClose(close_started, ce::clock::Now());
    if (slept) return;  // a suspend on the way drops wave messages; the sound may be cut
    if (!done) {
        run.Fail("a sound of " + std::to_string(seconds_long) + " s did not finish within 30 s of its end");
    } else if (progress.headers_done != progress.headers_total) {
        run.Fail("a played sound came back with " + std::to_string(progress.headers_done) + " of " +
                 std::to_string(progress.headers_total) + " headers");
    } else if (report.streams != 1 || report.interrupted) {
        run.Fail("a played sound was reported cut short");
    }
}

bool CloseStream(SoakRun& run, ClientStream& s);

// ---- The gauge's private codes and readers ----------------------------------------------

// Whether the compact status (private code GAUGE_GET_STATUS) shows what the battery status
// record `r` holds, in every field it takes from that record.
bool CompactStatusShows(const GaugeStatusRecord& g, const SYSTEM_POWER_STATUS_EX2& r) {
    const bool alkaline = r.BatteryChemistry == BATTERY_CHEMISTRY_ALKALINE;
    if (((g.Flags & kStatusAlkaline) != 0) != alkaline) return false;
    if (((g.Flags & kStatusCharging) != 0) != (r.BatteryFlag == BATTERY_FLAG_CHARGING)) return false;
    if ((g.Flags & kStatusCalibrated) && g.Percent != r.BatteryLifePercent) return false;
    if (g.Flags & kStatusReadings) {
        if (g.Voltage != static_cast<WORD>(r.BatteryVoltage) ||
            g.AverageCurrent != static_cast<WORD>(r.BatteryAverageCurrent))
            return false;
        if (!alkaline && g.Temperature != static_cast<WORD>(r.BatteryTemperature)) return false;
    }
    return true;
}

std::string DescribeCompact(const GaugeStatusRecord& g) {
    char text[160];
    std::snprintf(text, sizeof text, "flags 0x%02X, %u %%, %u mV, %d mA, %d tenths of a degree",
                  g.Flags, g.Percent, g.Voltage, static_cast<int16_t>(g.AverageCurrent),
                  static_cast<int16_t>(g.Temperature));
    return text;
}

std::string DescribeRecord(const SYSTEM_POWER_STATUS_EX2& r) {
    char text[160];
    std::snprintf(text, sizeof text, "flag 0x%02X, chemistry 0x%02X, %u %%, %u mV, %d mA, %d tenths",
                  r.BatteryFlag, r.BatteryChemistry, r.BatteryLifePercent,
                  static_cast<unsigned>(r.BatteryVoltage), static_cast<int>(r.BatteryAverageCurrent),
                  static_cast<int>(r.BatteryTemperature));
    return text;
}

// A program polls the gauge through at least one gauge cycle, mostly while the
// microcontroller's answer comes late, its first bytes in time and the rest while the cycle
// reads (the cycle holds GaugeLock across its waits for the missing bytes, with the
// record saying "unknown" meanwhile): each compact status is the power-status record as
// a status read with refresh found it just before or just after, never one the cycle is
// halfway through; the other reading codes answer.
void GaugeReads(SoakRun& run) {
    if (!run.random().Chance(4)) {
        sim::pic::Faults faults;
        faults.chunks = {static_cast<size_t>(run.random().In(1, 12))};
        faults.chunk_pause = milliseconds(run.random().In(600, 950));
        run.pic().SetFaults(faults);
    }
    const Nanos until = ce::clock::Now() + milliseconds(run.random().In(5500, 7000));
    SYSTEM_POWER_STATUS_EX2 before{};
    if (!run.ReadStatus(true, &before)) return;
    while (ce::clock::Now() < until) {
        Sleep(static_cast<DWORD>(run.random().In(5, 40)));
        const int suspends_before = ce::power::SuspendCount();
        const Nanos asked = ce::clock::Now();
        GaugeStatusRecord compact{};
        if (!run.BatteryCode(GAUGE_GET_STATUS, nullptr, 0, &compact, sizeof compact)) {
            run.Fail("private code GAUGE_GET_STATUS failed (error " + std::to_string(GetLastError()) + ")");
            return;
        }
        SYSTEM_POWER_STATUS_EX2 after{};
        if (!run.ReadStatus(true, &after)) return;
        const bool calm = ce::power::SuspendCount() == suspends_before && !g_asleep.load() &&
                          !run.Disturbed(asked, ce::clock::Now());
        if (calm && !CompactStatusShows(compact, before) && !CompactStatusShows(compact, after)) {
            run.Fail("the compact status (" + DescribeCompact(compact) +
                     ") is neither the status record before it (" + DescribeRecord(before) +
                     ") nor the one after it (" + DescribeRecord(after) + ")");
            return;
        }
        before = after;
        static constexpr DWORD kReadCodes[] = {GAUGE_GET_VEHICLE, GAUGE_GET_PERCENT,
                                               GAUGE_GET_CAPACITY, GAUGE_GET_TEMPERATURE};
        const DWORD code = kReadCodes[run.random().In(0, std::size(kReadCodes) - 1)];
        BYTE answer[4] = {};
        if (!run.BatteryCode(code, nullptr, 0, answer, sizeof answer)) {
            run.Fail("private code " + std::to_string(code) + " failed (error " +
                     std::to_string(GetLastError()) + ")");
            return;
        }
    }
}

// The user answers the gauge's question for the charge level (private code
// GAUGE_SET_PERCENT), as the setup dialog does.
void ChargeAnswered(SoakRun& run) {
    const BYTE percent = static_cast<BYTE>(run.random().In(0, 110));
    if (!run.BatteryCode(GAUGE_SET_PERCENT, &percent, 1, nullptr, 0))
        run.Fail("private code GAUGE_SET_PERCENT failed (error " + std::to_string(GetLastError()) + ")");
}

// ---- Audio: settings, clients that react to their callbacks, power states, the codec ----

constexpr DWORD kCodeGetOutputRate = 3;  // SonicBay's control codes on "WAV1:"
constexpr DWORD kCodeSetOutputRate = 4;
constexpr DWORD kCodeCodecRead = 20;
constexpr DWORD kOutputRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr DWORD kPlaybackRates[] = {0x8000, 0xC000, 0x10000, 0x10000, 0x18000, 0x20000};

DWORD BothHalves(DWORD volume) {
    return volume | (volume << 16);
}

// A stream's volume or playback rate, the device volume (now and then 0, which mutes the
// speaker path) or the output rate (control code 4) changes.
void AudioSettings(SoakRun& run) {
    if (!run.audio_up()) return;
    ClientStream* s = PickStream(run);
    switch (run.random().In(0, 3)) {
        case 0:
            if (s) {
                const DWORD volume = BothHalves(static_cast<DWORD>(run.random().In(0, 0xFFFF)));
                run.WaveLocked("waveOutSetVolume", [&] { return waveOutSetVolume(s->handle, volume); });
            }
            break;
        case 1:
            if (s) {
                const DWORD rate = kPlaybackRates[run.random().In(0, std::size(kPlaybackRates) - 1)];
                run.WaveLocked("waveOutSetPlaybackRate",
                               [&] { return waveOutSetPlaybackRate(s->handle, rate); });
            }
            break;
        case 2: {
            const bool mute = run.random().Chance(6);
            const DWORD volume = mute ? 0 : BothHalves(static_cast<DWORD>(run.random().In(1, 0xFFFF)));
            const Nanos started = ce::clock::Now();
            if (run.Wave("waveOutSetVolume", [&] { return waveOutSetVolume(nullptr, volume); }) ==
                MMSYSERR_NOERROR)
                run.NoteDeviceVolume(started, ce::clock::Now(), mute);
            break;
        }
        default: {
            DWORD rate = kOutputRates[run.random().In(0, std::size(kOutputRates) - 1)];
            if (!SoakRun::WaveCode(kCodeSetOutputRate, &rate, sizeof rate, nullptr, 0)) {
                run.Fail("control code 4 refused the output rate " + std::to_string(rate));
                break;
            }
            DWORD now_rate = 0;
            if (!SoakRun::WaveCode(kCodeGetOutputRate, nullptr, 0, &now_rate, sizeof now_rate) ||
                now_rate != rate)
                run.Fail("control code 3 does not answer the output rate just set (" +
                         std::to_string(rate) + " Hz)");
            break;
        }
    }
}

// Another application's thread changes a stream's playback rate and volume while the
// soak's client closes that stream (both start at one moment): each change answers for an
// open stream or MMSYSERR_INVALHANDLE once it is closed.
struct SettingsCaller {
    HWAVEOUT handle = nullptr;
    HANDLE go = nullptr;
    std::vector<std::pair<DWORD, DWORD>> steps;  // playback rate, volume
    std::vector<std::pair<Nanos, Nanos>> calls;  // when each change began and returned
    std::string fault;
};

// Wave messages to "WAV1:" run one at a time, each with the device lock held throughout: a
// message that began while another thread's was under way returns after it.
bool OneAtATime(const std::vector<std::pair<Nanos, Nanos>>& mine,
                const std::vector<std::pair<Nanos, Nanos>>& theirs) {
    for (const auto& [a_from, a_to] : mine)
        for (const auto& [b_from, b_to] : theirs)
            if ((a_from > b_from && a_from < b_to && a_to < b_to) ||
                (b_from > a_from && b_from < a_to && b_to < a_to))
                return false;
    return true;
}

DWORD SettingsCallerThread(LPVOID parameter) {
    auto* caller = static_cast<SettingsCaller*>(parameter);
    ce::clock::SetThreadName("soak settings caller");
    WaitForSingleObject(caller->go, INFINITE);
    for (const auto& [rate, volume] : caller->steps) {
        for (int which = 0; which < 2; ++which) {
            const Nanos began = ce::clock::Now();
            const MMRESULT result = which == 0 ? waveOutSetPlaybackRate(caller->handle, rate)
                                               : waveOutSetVolume(caller->handle, volume);
            if (result == MMSYSERR_INVALHANDLE) return 0;
            caller->calls.emplace_back(began, ce::clock::Now());
            if (result != MMSYSERR_NOERROR && caller->fault.empty())
                caller->fault = "a stream's volume or rate change answered " + std::to_string(result);
        }
    }
    return 0;
}

void AudioSettingsAgainstClose(SoakRun& run) {
    if (!run.audio_up() || run.streams().empty()) return;
    const size_t i = static_cast<size_t>(run.random().In(0, run.streams().size() - 1));
    SettingsCaller caller;
    caller.handle = run.streams()[i].handle;
    for (int n = static_cast<int>(run.random().In(1, 20)); n > 0; --n)
        caller.steps.emplace_back(kPlaybackRates[run.random().In(0, std::size(kPlaybackRates) - 1)],
                                  BothHalves(static_cast<DWORD>(run.random().In(0, 0xFFFF))));
    caller.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = caller.go ? CreateThread(nullptr, 0, SettingsCallerThread, &caller, 0, nullptr) : nullptr;
    if (!thread) {
        if (caller.go) CloseHandle(caller.go);
        return;
    }
    Sleep(static_cast<DWORD>(run.random().In(0, 20)));
    SetEvent(caller.go);
    // The close, within the first volume change's 5 ms.
    Sleep(static_cast<DWORD>(run.random().In(1, 4)));
    ClientStream& s = run.streams()[i];
    std::vector<std::pair<Nanos, Nanos>> mine;
    auto timed = [&](auto call) {
        const Nanos began = ce::clock::Now();
        call();
        mine.emplace_back(began, ce::clock::Now());
    };
    const int suspends_before = ce::power::SuspendCount();
    const Nanos from = ce::clock::Now();
    timed([&] { run.WaveLocked("waveOutReset", [&] { return waveOutReset(s.handle); }); });
    CloseStream(run, s);
    run.streams().erase(run.streams().begin() + static_cast<long>(i));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(caller.go);
    if (!caller.fault.empty()) {
        run.Fail(caller.fault);
    } else if (ce::power::SuspendCount() == suspends_before && !run.Disturbed(from, ce::clock::Now()) &&
               !OneAtATime(mine, caller.calls)) {
        run.Fail("a wave message to a stream returned while another thread's message to it, "
                 "begun before it, was still under way (each message holds the device lock "
                 "throughout)");
    }
}

// A client that streams double-buffered: it keeps two buffers queued and writes the next
// as soon as one comes back (its callback sets an event, from inside the driver's mix),
// now and then resets the stream at that moment, and closes the stream at the moment its
// last buffer comes back.
void AudioDoubleBuffered(SoakRun& run) {
    if (!run.audio_up() || run.streams().size() >= 4) return;
    CallbackHook* hook = run.NewHook();
    hook->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!hook->event) return;
    ClientStream stream;
    if (!OpenStream(run, stream, hook, true)) return;
    WriteHeadersTo(run, stream, false, 1500);
    WriteHeadersTo(run, stream, false, 1500);
    for (int n = static_cast<int>(run.random().In(2, 10)); n > 0 && run.why().empty(); --n) {
        if (WaitForSingleObject(hook->event, 10000) != WAIT_OBJECT_0) {
            if (!run.audio_up()) break;  // the device went to sleep
            run.Fail("a double-buffered stream's buffer did not come back within 10 s");
            return;
        }
        if (!run.audio_up()) break;
        if (run.random().Chance(8))
            run.WaveLocked("waveOutReset", [&] { return waveOutReset(stream.handle); });
        WriteHeadersTo(run, stream, false, 1500);
    }
    if (run.audio_up() && run.why().empty()) WaitForSingleObject(hook->event, 10000);
    CloseStream(run, stream);
}

// A client closes another of its streams from a callback, when a buffer of the first comes
// back: the driver's mix is then between the two streams.
void AudioCloseFromCallback(SoakRun& run) {
    if (!run.audio_up() || run.streams().size() >= 3) return;
    CallbackHook* hook = run.NewHook();
    ClientStream first, second;
    if (!OpenStream(run, first, hook, true)) return;
    if (!OpenStream(run, second)) {
        CloseStream(run, first);
        return;
    }
    hook->close_on_done = second.handle;
    WriteHeadersTo(run, first, false, 3000);
    if (run.RunUntil([hook] { return hook->closed.load(); }, seconds(10))) {
        run.NoteClose(hook->close_started, hook->close_ended);
        if (hook->close_result != MMSYSERR_NOERROR)
            run.Fail("a stream closed from another stream's callback answered " +
                     std::to_string(hook->close_result));
    } else if (run.audio_up()) {
        run.Fail("a stream's buffer did not come back within 10 s");
    } else {
        hook->close_on_done = nullptr;  // the device went to sleep; the soak closes it
        CloseStream(run, second);
    }
    CloseStream(run, first);
}

// Another driver on the AC-link (a touch screen's, say) holds "ACLINK_CONTROL" for a
// sequence of its own while the speaker path changes (a close's turn-off decision falls
// due in it, or a stream opens): SonicBay's codec accesses wait for the lock, so none of
// its codec writes lands while the other holds it.
struct LinkHolder {
    DWORD hold_ms = 0;
    HANDLE taken = nullptr;
    Nanos held_from{};
    Nanos held_to{};
    bool held = false;
};

DWORD LinkHolderThread(LPVOID parameter) {
    auto* holder = static_cast<LinkHolder*>(parameter);
    ce::clock::SetThreadName("soak codec lock holder");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"ACLINK_CONTROL");
    if (mutex && WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0) {
        holder->held = true;
        holder->held_from = ce::clock::Now();
        SetEvent(holder->taken);
        Sleep(holder->hold_ms);
        holder->held_to = ce::clock::Now();
        ReleaseMutex(mutex);
    } else {
        SetEvent(holder->taken);
    }
    if (mutex) CloseHandle(mutex);
    return 0;
}

void OtherDriverHoldsCodecLock(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    LinkHolder holder;
    holder.hold_ms = static_cast<DWORD>(run.random().In(5, 200));
    holder.taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = holder.taken ? CreateThread(nullptr, 0, LinkHolderThread, &holder, 0, nullptr) : nullptr;
    if (!thread) {
        if (holder.taken) CloseHandle(holder.taken);
        return;
    }
    WaitForSingleObject(holder.taken, INFINITE);
    while (run.audio_up() && !run.streams().empty()) AudioClose(run);
    Sleep(static_cast<DWORD>(run.random().In(0, 100)));
    AudioOpen(run);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(holder.taken);
    if (!holder.held) return;
    run.NoteCodecHold(holder.held_from, holder.held_to);
    if (run.Disturbed(holder.held_from, holder.held_to)) return;  // the power callbacks need no lock
    for (const sim::audio::Ac97Codec::Write& w : run.board().Ac97().CodecWrites()) {
        // A write made just before the hold reaches the codec one AC-link frame later.
        if (w.time > holder.held_from + std::chrono::microseconds(21) && w.time < holder.held_to) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "codec register 0x%02X was written at %.6f s while another driver held "
                          "\"ACLINK_CONTROL\" (from %.6f s to %.6f s)",
                          w.reg, std::chrono::duration<double>(w.time).count(),
                          std::chrono::duration<double>(holder.held_from).count(),
                          std::chrono::duration<double>(holder.held_to).count());
            run.Fail(text);
            return;
        }
    }
}

// The device power state of "WAV1:" set through IOCTL_POWER_SET; false when refused.
bool SetPowerState(SoakRun& run, LONG state) {
    LONG answer = state;
    const Nanos started = ce::clock::Now();
    if (!SoakRun::WaveCode(IOCTL_POWER_SET, nullptr, 0, &answer, sizeof answer))
        return run.Fail("IOCTL_POWER_SET to D" + std::to_string(state) + " was refused");
    run.NotePowerState(started, ce::clock::Now(), state);
    return true;
}

void CodecReads(SoakRun& run, int count, bool spaced);

// An application sets the device power state of "WAV1:": to D3 or D4 (the speaker path
// goes off) and back to D0 after a while, the path coming on again 250 ms later (when an
// application reads the codec now and then), or to D0 (through D1 or D2 now and then)
// while streams play, after which the last stream closes within the 250 ms the path waits
// after a D0 request: each of the two delays runs from its own start.
void AudioPowerStates(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    if (ClientStream* s = PickStream(run)) WriteHeadersTo(run, *s, false);
    if (run.random().Chance(2)) {
        if (!SetPowerState(run, run.random().Chance(2) ? D3 : D4)) return;
        Sleep(static_cast<DWORD>(run.random().In(0, 3000)));
        if (!run.audio_up() || !SetPowerState(run, D0)) return;
        if (run.random().Chance(2)) {
            Sleep(250);
            CodecReads(run, static_cast<int>(run.random().In(1, 6)), false);
        }
        return;
    }
    if (run.random().Chance(3) && !SetPowerState(run, run.random().Chance(2) ? D1 : D2)) return;
    if (!SetPowerState(run, D0)) return;
    Sleep(static_cast<DWORD>(run.random().In(0, 240)));
    while (run.audio_up() && !run.streams().empty()) AudioClose(run);
}

// `count` reads of codec registers through control code 20, each of which answers unless
// the device slept meanwhile; `spaced` puts a millisecond or two between them.
void CodecReads(SoakRun& run, int count, bool spaced) {
    // Registers that never read 0xFFFF, which the driver takes for a codec that did not
    // answer.
    static constexpr BYTE kRegisters[] = {0x02, 0x18, 0x26, 0x2C, 0x7C, 0x7E};
    for (int n = count; n > 0 && run.why().empty(); --n) {
        const BYTE reg = kRegisters[run.random().In(0, std::size(kRegisters) - 1)];
        const int suspends_before = ce::power::SuspendCount();
        const Nanos asked = ce::clock::Now();
        WORD value = 0;
        const bool answered = SoakRun::WaveCode(kCodeCodecRead, &reg, sizeof reg, &value, sizeof value);
        if (!answered && ce::power::SuspendCount() == suspends_before && !g_asleep.load() &&
            !ce::power::Asleep() && !run.Disturbed(asked, ce::clock::Now())) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "a codec read of register 0x%02X through control code 20 failed", reg);
            run.Fail(text);
            return;
        }
        if (spaced) Sleep(static_cast<DWORD>(run.random().In(0, 2)));
    }
}

// An application reads codec registers: now and then at the moment of a close's turn-off
// decision, when the amplifier thread writes the codec too, or as the device begins to
// suspend, when the power callbacks reach the codec without its lock.
void CodecReads(SoakRun& run) {
    if (!run.audio_up()) return;
    const int64_t kind = run.random().In(0, 2);
    if (kind == 1 && !run.streams().empty()) {
        while (run.audio_up() && !run.streams().empty()) AudioClose(run);
        Sleep(50);
    } else if (kind == 2) {
        ce::power::SetSuspendDuration(milliseconds(run.random().In(100, 3000)));
        PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
        ++run.suspends;
    }
    CodecReads(run, static_cast<int>(run.random().In(1, 10)), kind == 2);
}

// Streams open at the very moment of a close's turn-off decision, again and again: the
// last stream closes, 50 ms later (when the amplifier thread decides and writes the codec,
// now and then while an application reads it) or sooner one opens, and closes in its
// turn, so that a close comes within another's 50 ms too. Whichever of the two goes
// first, the path is on once the open returns.
void AudioOpenAtTurnOff(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    for (int n = static_cast<int>(run.random().In(3, 8)); n > 0 && run.audio_up() && run.why().empty(); --n) {
        while (run.audio_up() && !run.streams().empty()) AudioClose(run);
        Sleep(static_cast<DWORD>(run.random().Chance(2) ? 50 : run.random().In(0, 49)));
        if (run.random().Chance(3)) CodecReads(run, static_cast<int>(run.random().In(1, 4)), false);
        AudioOpen(run);
        if (run.random().Chance(3)) WriteHeaders(run, false);
    }
}

// The drivers are unloaded and loaded again (a warm restart) while another application's
// thread reads the battery status (with refresh, so a read may wait for a gauge cycle) and
// the compact status: every call answers in full or is refused, and the unload waits for
// the calls inside the driver. ("WAV1:" is left alone: a handle kept across the unload
// keeps SonicBay's open block.)
struct DriverCaller {
    std::atomic<bool> stop{false};
    std::string fault;
    int answered = 0;
};

DWORD DriverCallerThread(LPVOID parameter) {
    auto* caller = static_cast<DriverCaller*>(parameter);
    ce::clock::SetThreadName("soak driver caller");
    HANDLE bat = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    bool bat_up = bat != INVALID_HANDLE_VALUE;
    while (!caller->stop.load() && bat_up) {
        if (bat_up) {
            SYSTEM_POWER_STATUS_EX2 status{};
            DWORD refresh = 1, count = 0;
            if (DeviceIoControl(bat, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh, sizeof refresh,
                                &status, sizeof status, &count, nullptr)) {
                std::string why;
                if (count != sizeof status && caller->fault.empty())
                    caller->fault = "a status read during the restart answered " + std::to_string(count) + " bytes";
                else if (!RecordInRanges(status, &why) && caller->fault.empty())
                    caller->fault = "a status read during the restart: " + why;
                ++caller->answered;
            } else {
                bat_up = false;
            }
            GaugeStatusRecord compact{};
            if (bat_up && !DeviceIoControl(bat, GAUGE_GET_STATUS, nullptr, 0, &compact, sizeof compact,
                                           nullptr, nullptr))
                bat_up = false;
        }
        Sleep(1);
    }
    if (bat != INVALID_HANDLE_VALUE) CloseHandle(bat);
    return 0;
}

void RestartWithCallers(SoakRun& run) {
    DriverCaller caller;
    HANDLE thread = nullptr;
    const int64_t lead_ms = run.random().In(0, 30);
    run.Restart(
        [&] {
            thread = CreateThread(nullptr, 0, DriverCallerThread, &caller, 0, nullptr);
            Sleep(static_cast<DWORD>(lead_ms));
        },
        [&] {
            caller.stop.store(true);
            if (thread) {
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
            }
        });
    if (!caller.fault.empty()) run.Fail(caller.fault);
}

// Main power fails while a suspend of the power key is under way: the power-fail
// service's outputs stay safe until a suspend begun after its request has resumed, so they
// are not put back while the device sleeps before such a suspend has resumed (watched at
// every step of device time until they are put back).
void PowerFailsDuringSuspend(SoakRun& run) {
    ce::power::SetSuspendDuration(milliseconds(run.random().In(100, 2000)));
    PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
    Sleep(static_cast<DWORD>(run.random().In(0, 10)));
    const Nanos failed = ce::clock::Now();
    run.board().RaisePowerFail(milliseconds(run.random().In(50, 400)));
    run.NotePowerFail();
    run.suspends += 2;
    bool seen_safe = false, put_back_early = false;
    run.RunUntil(
        [&] {
            const bool safe = run.board().Gpio().Output(kSafeOutputsLine);
            seen_safe = seen_safe || safe;
            if (!seen_safe || safe) return false;
            put_back_early = ce::power::Asleep() && !run.SafeSuspendResumedSince(failed);
            return true;
        },
        seconds(10));
    if (put_back_early)
        run.Fail("the power-fail service put the board's outputs back while the device slept, "
                 "before a suspend that began with them safe had resumed (the suspend under way "
                 "when main power failed had)");
}

struct Event {
    const char* name;
    int weight;  // how often, against the other rows
    void (*run)(SoakRun& run);
};

constexpr Event kEvents[] = {
    {"microcontroller silent", 3, PicSilence},
    {"microcontroller garbles", 3, PicGarbage},
    {"microcontroller answers in pieces", 3, PicSplit},
    {"microcontroller answers late", 2, PicLate},
    {"microcontroller answers well again", 8, PicRecovers},
    {"external power plugged or unplugged", 4, AcToggle},
    {"external power flapping", 2, AcFlapping},
    {"pack swapped", 1, PackSwap},
    {"main power fails", 1, PowerFailure},
    {"main power glitches", 2, PowerGlitch},
    {"suspend and resume", 2, SuspendAndResume},
    {"audio stream opened", 3, AudioOpen},
    {"audio buffer written", 8, AudioWrite},
    {"audio loop written", 2, AudioLoop},
    {"audio stream reset or loop broken", 2, AudioReset},
    {"audio stream paused and restarted", 1, AudioPause},
    {"audio stream closed", 2, AudioClose},
    {"two audio streams closed one after the other", 1, AudioCloseTwo},
    {"audio stream reopened after a close", 1, AudioReopen},
    {"sound played as devsim play plays it", 1, PlaySound},
    {"a program polls the gauge's private codes through a cycle", 2, GaugeReads},
    {"the charge level answered through the private code", 1, ChargeAnswered},
    {"a stream's volume or rate, the device volume or the output rate changed", 3, AudioSettings},
    {"another thread changes a stream's volume and rate while it closes", 2, AudioSettingsAgainstClose},
    {"a double-buffered client writes each buffer as one comes back", 2, AudioDoubleBuffered},
    {"a stream closed from another stream's callback", 1, AudioCloseFromCallback},
    {"the audio device's power state set", 2, AudioPowerStates},
    {"codec registers read by an application", 2, CodecReads},
    {"streams opened at the moment of a close's turn-off decision", 2, AudioOpenAtTurnOff},
    {"another driver holds the codec lock while the speaker path changes", 2, OtherDriverHoldsCodecLock},
    {"the drivers restarted while another thread calls them", 1, RestartWithCallers},
    {"main power fails while a suspend is under way", 1, PowerFailsDuringSuspend},
};

// Faults of a start-up: a window that does not map, an allocation that fails.
struct BootFault {
    const char* name;
    uint64_t region;     // a physical address whose window fails to map, or 0
    unsigned allocation; // the n-th allocation from boot fails, or 0
};
constexpr BootFault kBootFaults[] = {
    {"the GPIO window does not map", 0x40E00000, 0},
    {"the board registers at 0x100000A0 do not map", 0x100000A0, 0},
    {"the shared page does not map", 0xA00FF000, 0},
    {"the AC'97 controller does not map", 0x40500000, 0},
    {"an allocation at start-up fails", 0, 1},
};

void WriteHeadersTo(SoakRun& run, ClientStream& stream, bool loop, int64_t max_frames) {
    ClientStream* s = &stream;
    const int count = loop ? 2 : 1;
    bool endless = false;
    for (int i = 0; i < count; ++i) {
        auto h = std::make_unique<ClientHeader>();
        const size_t frames = static_cast<size_t>(run.random().In(0, max_frames));
        h->data.resize(frames * s->format.nBlockAlign);
        for (uint8_t& b : h->data) b = static_cast<uint8_t>(run.random().Next());
        h->header.lpData = reinterpret_cast<LPSTR>(h->data.data());
        h->header.dwBufferLength = static_cast<DWORD>(h->data.size());
        if (loop) {
            h->header.dwFlags = i == 0 ? WHDR_BEGINLOOP : WHDR_ENDLOOP;
            h->header.dwLoops = 0;
            if (i == 0) {
                endless = run.random().Chance(4);
                h->header.dwLoops = endless ? 0xFFFFFFFF : static_cast<DWORD>(run.random().In(2, 4));
            }
        }
        if (run.WaveLocked("waveOutPrepareHeader", [&] {
                return waveOutPrepareHeader(s->handle, &h->header, sizeof h->header);
            }) != MMSYSERR_NOERROR)
            return;
        {
            std::lock_guard<std::mutex> lock(g_ledger->mutex);
            g_ledger->outstanding.insert(&h->header);
        }
        if (run.Wave("waveOutWrite", [&] {
                return waveOutWrite(s->handle, &h->header, sizeof h->header);
            }) != MMSYSERR_NOERROR) {
            std::lock_guard<std::mutex> lock(g_ledger->mutex);
            g_ledger->outstanding.erase(&h->header);
        } else {
            ++h->written;
            ++run.headers;
        }
        s->headers.push_back(std::move(h));
    }
    // An endless loop plays until the client breaks it; the soak's client does so within
    // seconds, since every frame played costs the audio models host time.
    if (endless) {
        Sleep(static_cast<DWORD>(run.random().In(10, 5000)));
        run.WaveLocked("waveOutBreakLoop", [&] { return waveOutBreakLoop(s->handle); });
    }
}

// A wave message of the close, sent again once the device is awake when the driver
// dropped it (MMSYSERR_NOTENABLED, no answer): a suspend may begin between the soak's look
// at the power state and its message, and the driver drops messages while powered down.
template <class Call>
MMRESULT Answered(SoakRun& run, const char* what, Call call) {
    for (int attempt = 0;; ++attempt) {
        const MMRESULT result = run.WaveLocked(what, call);
        if (result != MMSYSERR_NOTENABLED || attempt == 20) return result;
        Sleep(100);
        if (!run.WaitAwake()) return result;
    }
}

// Every header of the stream is back once the stream has been reset; then it closes.
bool CloseStream(SoakRun& run, ClientStream& s) {
    if (!run.WaitAwake()) return run.Fail("the device did not resume within an hour");
    Answered(run, "waveOutReset", [&] { return waveOutReset(s.handle); });
    {
        std::lock_guard<std::mutex> lock(g_ledger->mutex);
        for (const auto& h : s.headers)
            if (g_ledger->outstanding.count(&h->header))
                return run.Fail("a header written to a stream was not back after its reset");
    }
    for (const auto& h : s.headers)
        Answered(run, "waveOutUnprepareHeader",
                 [&] { return waveOutUnprepareHeader(s.handle, &h->header, sizeof h->header); });
    Nanos close_started{};
    const MMRESULT closed = Answered(run, "waveOutClose", [&] {
        close_started = ce::clock::Now();
        return waveOutClose(s.handle);
    });
    if (closed != MMSYSERR_NOERROR)
        return run.Fail("a stream with no buffers queued did not close (" + std::to_string(closed) + ")");
    run.NoteClose(close_started, ce::clock::Now());
    return true;
}

void AudioClose(SoakRun& run) {
    if (!run.audio_up() || run.streams().empty()) return;
    const size_t i = static_cast<size_t>(run.random().In(0, run.streams().size() - 1));
    CloseStream(run, run.streams()[i]);
    run.streams().erase(run.streams().begin() + static_cast<long>(i));
}

// Two streams close one after the other, the second within the first's 50 ms or just
// after them: each close must keep the speaker path on for its own 50 ms.
void AudioCloseTwo(SoakRun& run) {
    while (run.audio_up() && run.streams().size() < 2) {
        const size_t before = run.streams().size();
        AudioOpen(run);
        if (run.streams().size() == before) return;
        WriteHeaders(run, false);
    }
    if (!run.audio_up()) return;
    AudioClose(run);
    Sleep(static_cast<DWORD>(run.random().In(0, 70)));
    AudioClose(run);
}

// The last stream closes and one opens within the close's 50 ms, at the very moment of
// its turn-off decision, or just after: the opening keeps the path on against the close's
// decision, with or without a buffer written at once. Now and then the new stream closes
// again within the first close's 50 ms, and gets its own 50 ms.
void AudioReopen(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    WriteHeaders(run, false);
    while (run.audio_up() && !run.streams().empty()) AudioClose(run);
    Sleep(static_cast<DWORD>(run.random().Chance(3) ? 50 : run.random().In(0, 70)));
    AudioOpen(run);
    if (run.random().Chance(2)) WriteHeaders(run, false);
    if (run.random().Chance(3)) {
        Sleep(static_cast<DWORD>(run.random().In(0, 30)));
        AudioClose(run);
    }
}

// The index in kEvents of the next event.
size_t DrawEvent(Random& random) {
    int total = 0;
    for (const Event& e : kEvents) total += e.weight;
    int pick = static_cast<int>(random.In(0, total - 1));
    for (size_t i = 0; i < std::size(kEvents); ++i) {
        if (pick < kEvents[i].weight) return i;
        pick -= kEvents[i].weight;
    }
    return 0;
}

// ---- The seed's run ---------------------------------------------------------------------

bool SoakRun::SetUpRoot() {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) return Fail("no folder for the seed's device root: " + error.message());
    std::string pattern = (temp / "devsim-soak-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Fail("cannot make a device root for the seed");
    root_ = pattern;
    return true;
}

bool SoakRun::Boot(const std::string& fault) {
    ce::registry::UseMemoryHive();
    std::string error;
    if (!ce::registry::ImportRegText(PlatformRegText(), "platform.reg", &error))
        return Fail("the default registry: " + error);
    const std::string log_on =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
        "\"LogEnable\"=dword:00000001\n";
    if (!ce::registry::ImportRegText(log_on, "soak.reg", &error)) return Fail(error);
    ce::files::SetDeviceRoot(root_);
    CreateDirectoryW(u"Battery Logs", nullptr);
    ce::power::Reset();
    ce::process::ClearLaunches();

    sim::BoardDescription description;
    description.ac_present = ac_;
    for (const BootFault& f : kBootFaults)
        if (fault == f.name && f.region) description.failing_mappings.push_back(f.region);
    board_ = std::make_unique<sim::Board>(description);
    // The line the power-fail service drives high for a suspend reads low before it, so
    // the service puts it back low after the resume.
    board_->Gpio().SetInput(kSafeOutputsLine, false);
    sim::pic::PicConfig config;
    config.backend = sim::pic::Backend::kLine;
    config.pack.state_of_charge = static_cast<double>(random_.In(5, 100)) / 100.0;
    config.pack.external_power = ac_;
    sim::Board* board = board_.get();
    config.on_ac_change = [board](bool present) { board->SetAcPresent(present); };
    pic_ = sim::pic::Attach(config, &error);
    if (!pic_) return Fail("the microcontroller model: " + error);
    for (const BootFault& f : kBootFaults)
        if (fault == f.name && f.allocation) ce::faults::FailAllocation(f.allocation);

    booted_ = true;
    ResetAudioNotes();
    bool battery = false;
    audio_up_ = false;
    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot()) {
        if (driver.device_name == u"BAT1:") battery = true;
        if (driver.device_name == u"WAV1:") audio_up_ = true;
    }
    booted_at_ = ce::clock::Now();
    ce::faults::ClearKernelFaults();
    if (!battery) {
        if (fault.empty()) return Fail("CellWatch did not come up without a fault");
        return true;  // a start-up fault may keep it down; the caller boots again
    }
    bat_ = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (bat_ == INVALID_HANDLE_VALUE) return Fail("\"BAT1:\" is up but does not open");
    return true;
}

void SoakRun::TearDown() {
    if (bat_ != INVALID_HANDLE_VALUE) {
        CloseHandle(bat_);
        bat_ = INVALID_HANDLE_VALUE;
    }
    if (booted_) {
        ce::devices::Shutdown();
        booted_ = false;
    }
    hooks_.clear();  // the streams that called them are gone with the driver
    pic_.reset();
    board_.reset();
    ce::faults::ClearKernelFaults();
}

void SoakRun::ResetAudioNotes() {
    path_on_ = false;
    close_windows_.clear();
    streams_.clear();
    {
        std::lock_guard<std::mutex> lock(ledger_.mutex);
        ledger_.outstanding.clear();
    }
    opens_.clear();
    closes_.clear();
    off_calls_.clear();
    codec_holds_.clear();
    power_states_.clear();
    path_history_.clear();
    path_before_ = false;
    open_count_ = 0;
    d_state_ = D0;
    muted_ = false;
    safe_seen_ = false;
    safe_suspend_resumed_ = false;
    checked_until_ = sleep_checked_until_ = safe_seen_until_ = ce::clock::Now();
}

bool SoakRun::BatteryCode(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                          DWORD* returned) {
    DWORD count = 0;
    return DeviceIoControl(bat_, code, const_cast<void*>(in), in_size, out, out_size,
                           returned ? returned : &count, nullptr) != FALSE;
}

bool SoakRun::ReadStatus(bool refresh, SYSTEM_POWER_STATUS_EX2* status) {
    DWORD flag = refresh ? 1 : 0, count = 0;
    if (!BatteryCode(IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &flag, sizeof flag, status, sizeof *status,
                     &count) ||
        count != sizeof *status)
        return Fail(std::string("the status read") + (refresh ? " with refresh" : "") +
                    " failed (error " + std::to_string(GetLastError()) + ")");
    std::string why;
    if (!RecordInRanges(*status, &why)) return Fail("the status record: " + why);
    return true;
}

bool SoakRun::WaveCode(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    HANDLE wav = CreateFileW(u"WAV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (wav == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(wav, code, const_cast<void*>(in), in_size, out, out_size, &returned, nullptr);
    CloseHandle(wav);
    return ok != FALSE;
}

bool SoakRun::QuietForTearDown() {
    ce::power::SetSuspendOnRequest(false);
    return WaitAwake() || Fail("the device did not resume within an hour");
}

bool SoakRun::Restart(const std::function<void()>& before_down, const std::function<void()>& after_down) {
    if (!WaitAwake()) return Fail("the device did not resume within an hour");
    if (!CloseAllStreams()) return false;
    before_down();
    if (!QuietForTearDown()) return false;
    if (bat_ != INVALID_HANDLE_VALUE) {
        CloseHandle(bat_);
        bat_ = INVALID_HANDLE_VALUE;
    }
    ce::devices::Shutdown();
    booted_ = false;
    after_down();
    TearDown();
    if (!Boot("")) return false;
    if (bat_ == INVALID_HANDLE_VALUE) return Fail("\"BAT1:\" did not come back after a restart");
    return true;
}

bool SoakRun::CheckAfterEvent() {
    // The outputs keep every frame played for tests that read them back; the soak reads
    // none, and a day of sound would hold gigabytes.
    board_->LineOutput().Clear();
    board_->SpeakerOutput().Clear();
    SYSTEM_POWER_STATUS_EX2 status{};
    DWORD refresh = 0, count = 0;
    const Nanos before = ce::clock::Now();
    if (!DeviceIoControl(bat_, IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, &refresh, sizeof refresh,
                         &status, sizeof status, &count, nullptr) ||
        count != sizeof status)
        return Fail("the status read failed (error " + std::to_string(GetLastError()) + ")");
    if (ce::clock::Now() != before) return Fail("the status read without refresh waited");
    std::string why;
    if (!RecordInRanges(status, &why)) return Fail("the status record: " + why);
    if (!CheckSafeOutputs()) return false;
    if (audio_up_ && (!CheckSpeakerPath() || !CheckLinkLock())) return false;
    std::lock_guard<std::mutex> lock(ledger_.mutex);
    if (!ledger_.fault.empty()) return Fail(ledger_.fault);
    return true;
}

// The speaker path against its policy, from the history of its changes and the soak's own
// calls. Where the device slept (from a second before the drivers were down to the end of
// their resume) or main power failed (until the suspend it asked for has resumed), the
// path may change as the power callbacks and the power-fail service switch it. Elsewhere:
//  - it stays on for 50 ms after each close that found it on;
//  - it goes off only at a close's turn-off decision (50 ms after a close, with no stream
//    opened since), in D3 or D4, or at a device volume of 0;
//  - it is on when an open returns (awake, D0 to D2, device volume above 0), whatever a
//    close's decision due at that moment did;
//  - it is off 50 ms after a close that left no stream open, unless one opened meanwhile;
//  - it is off while the device sleeps and while it is in D3 or D4.
bool SoakRun::CheckSpeakerPath() {
    sim::audio::Ac97Controller& ac97 = board_->Ac97();
    std::vector<sim::audio::SpeakerChange> changes = ac97.SpeakerChanges();
    ac97.ClearSpeakerChanges();
    // The bring-up's own switching is not the policy's.
    std::erase_if(changes, [&](const sim::audio::SpeakerChange& c) { return c.time <= booted_at_; });
    path_history_.insert(path_history_.end(), changes.begin(), changes.end());
    const Nanos now = ce::clock::Now();
    auto ms = [](Nanos t) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(t).count());
        return std::string(text);
    };
    // The path at time t, from the state before the kept history and its changes up to t.
    auto on_at = [&](Nanos t) {
        bool on = path_before_;
        for (const auto& c : path_history_)
            if (c.time <= t) on = c.on;
        return on;
    };
    auto slept_between = [&](Nanos from, Nanos to) {
        for (const SuspendNote& n : suspend_notes_)
            if (n.down >= from && n.down <= to) return true;
        return false;
    };
    auto state_at = [&](Nanos t) {
        LONG state = D0;
        for (const auto& [time, s] : power_states_)
            if (time <= t) state = s;
        return state;
    };
    // When a decision due at `due` lands at the latest: its codec writes wait while
    // another driver holds the codec lock.
    auto lands_by = [&](Nanos due) {
        for (const Span& hold : codec_holds_)
            if (due >= hold.started && due <= hold.ended) due = hold.ended;
        return due + kDecisionSlack;
    };

    // Each close's 50 ms.
    std::vector<Nanos> still_running;
    for (Nanos started : close_windows_) {
        if (on_at(started)) {
            for (const auto& c : changes) {
                if (c.on || c.time <= started || c.time >= started + kCloseSettle) continue;
                if (slept_between(started, c.time) || Disturbed(started, c.time)) break;
                char after[32];
                std::snprintf(after, sizeof after, "%.1f ms",
                              std::chrono::duration<double, std::milli>(c.time - started).count());
                return Fail(std::string("the speaker path went off ") + after +
                            " after a close that began at " + ms(started) +
                            " (each close keeps it on for 50 ms)");
            }
        }
        if (started + kCloseSettle > now) still_running.push_back(started);
    }
    close_windows_.swap(still_running);

    // Asleep: off from the power-down on, never on until the power-up.
    for (const SuspendNote& n : suspend_notes_) {
        if (n.down > now) continue;
        if (n.down > sleep_checked_until_ && on_at(n.down + kPathLatency))
            return Fail("the speaker path was still on when the device had gone to sleep at " +
                        ms(n.down));
        for (const auto& c : changes)
            if (c.on && c.time > n.down + kPathLatency && c.time < n.wake)
                return Fail("the speaker path came on at " + ms(c.time) + " while the device slept");
    }
    for (const SuspendNote& n : suspend_notes_)
        if (n.down <= now) sleep_checked_until_ = std::max(sleep_checked_until_, n.down);

    for (const auto& c : changes) {
        if (Disturbed(c.time, c.time)) continue;
        if (c.on) {
            if (state_at(c.time - kPathLatency) >= D3 && state_at(c.time) >= D3)
                return Fail("the speaker path came on at " + ms(c.time) + " in D" +
                            std::to_string(state_at(c.time)));
            continue;
        }
        // An off: in a call that may switch it off at once, or at a close's decision.
        bool explained = false;
        for (const Span& call : off_calls_)
            if (c.time >= call.started && c.time <= call.ended + kPathLatency) explained = true;
        for (const CloseNote& close : closes_) {
            if (explained) break;
            if (c.time < close.started + kCloseSettle || c.time > lands_by(close.ended + kCloseSettle))
                continue;
            bool reopened = false;
            for (const OpenNote& open : opens_)
                if (open.started >= close.ended && open.ended + kPathLatency < c.time) reopened = true;
            if (!reopened) explained = true;
        }
        if (!explained)
            return Fail("the speaker path went off at " + ms(c.time) +
                        " with no close 50 ms before it that no open has followed, no D3 or D4 "
                        "and no device volume of 0");
    }

    // On when an open returns.
    for (OpenNote& open : opens_) {
        if (open.checked || open.ended + kPathLatency > now) continue;
        open.checked = true;
        if (!open.turns_on || Disturbed(open.started, open.ended + kPathLatency)) continue;
        if (!on_at(open.ended))
            return Fail("the speaker path is off at " + ms(open.ended) +
                        " when a stream's open returned (it began at " + ms(open.started) + ")");
    }

    // Off 50 ms after a close that left no stream open.
    for (CloseNote& close : closes_) {
        const Nanos due = lands_by(close.ended + kCloseSettle);
        if (close.checked || due > now) continue;
        close.checked = true;
        if (close.open_after != 0 || Disturbed(close.started, due)) continue;
        bool reopened = false;
        for (const OpenNote& open : opens_)
            if (open.started >= close.ended && open.started <= due) reopened = true;
        if (!reopened && on_at(due))
            return Fail("the speaker path is still on at " + ms(due) + ", 50 ms after the close at " +
                        ms(close.ended) + " left no stream open");
    }

    // In D3 or D4: off once the call that set it has returned.
    for (const auto& [time, state] : power_states_)
        if (state >= D3 && time > checked_until_ && time <= now && on_at(time + kPathLatency) &&
            !Disturbed(time, time + kPathLatency) && state_at(time + kPathLatency) >= D3)
            return Fail("the speaker path is on in D" + std::to_string(state) + " at " +
                        ms(time + kPathLatency));

    path_on_ = on_at(now);
    asleep_ = g_asleep.load();
    if (!asleep_ && open_count_ == 0 && path_on_ && now > last_close_end_ + kCloseSettle + kPathLatency &&
        !Disturbed(last_close_end_, now))
        return Fail("the speaker path is on with no stream open, " + ms(now - last_close_end_) +
                    " after the last close");

    // What the next checks may still look at: the last few seconds.
    const Nanos keep = std::min(checked_until_, now) - std::chrono::seconds(5);
    checked_until_ = now;
    auto old = [&](Nanos t) { return t < keep; };
    std::vector<sim::audio::SpeakerChange> kept;
    for (const auto& c : path_history_) {
        if (old(c.time))
            path_before_ = c.on;
        else
            kept.push_back(c);
    }
    path_history_.swap(kept);
    std::erase_if(opens_, [&](const OpenNote& o) { return o.checked && old(o.ended); });
    std::erase_if(closes_, [&](const CloseNote& c) { return c.checked && old(c.ended); });
    std::erase_if(off_calls_, [&](const Span& c) { return old(c.ended); });
    std::erase_if(codec_holds_, [&](const Span& c) { return old(c.ended); });
    std::erase_if(power_fails_, [&](Nanos t) { return old(t + kPowerFailWindow + std::chrono::hours(2)); });
    std::erase_if(suspend_notes_, [&](const SuspendNote& n) {
        return n.resumed != Nanos::max() && old(n.resumed + std::chrono::hours(2));
    });
    if (power_states_.size() > 1) {
        // The state in force before `keep` stays as the first entry.
        size_t first = 0;
        while (first + 1 < power_states_.size() && old(power_states_[first + 1].first)) ++first;
        power_states_.erase(power_states_.begin(), power_states_.begin() + static_cast<long>(first));
    }
    return true;
}

void SoakRun::TakeSuspendNotes() {
    std::lock_guard<std::mutex> lock(g_power_times.mutex);
    for (const SuspendNote& note : g_power_times.suspends) {
        auto same = std::find_if(suspend_notes_.begin(), suspend_notes_.end(),
                                 [&](const SuspendNote& n) { return n.down == note.down; });
        if (same == suspend_notes_.end())
            suspend_notes_.push_back(note);
        else
            *same = note;
    }
    // A suspend still under way is reported again when it resumes.
    std::erase_if(g_power_times.suspends, [](const SuspendNote& n) { return n.resumed != Nanos::max(); });
}

bool SoakRun::Disturbed(Nanos from, Nanos to) {
    TakeSuspendNotes();
    auto end_of = [](const SuspendNote& n) {
        return n.resumed == Nanos::max() ? Nanos::max() : n.resumed + kPathLatency;
    };
    for (const SuspendNote& n : suspend_notes_)
        if (n.down - kPowerDownLead <= to && end_of(n) >= from) return true;
    // A power failure: until the first suspend that began after it has resumed, or for
    // kPowerFailWindow when none began by then.
    for (Nanos raised : power_fails_) {
        Nanos until = raised + kPowerFailWindow;
        for (const SuspendNote& n : suspend_notes_)
            if (n.down >= raised && n.down <= raised + kPowerFailWindow) {
                until = std::max(until, end_of(n));
                break;
            }
        if (raised <= to && until >= from) return true;
    }
    return false;
}

// The power-fail service's safe outputs (GPIO 46 high) are put back only once a suspend
// that began with them safe has resumed: a suspend already under way when main power
// failed is not the one the service asked for. (A resume's report comes after the
// drivers' PowerUp, during which the service may put them back already.)
bool SoakRun::CheckSafeOutputs() {
    TakeSuspendNotes();
    // The outputs as the power manager's reports and this check saw them, in time order.
    struct Sample {
        Nanos time;
        bool safe;
        bool resume_of_safe_suspend;
    };
    std::vector<Sample> samples;
    for (const SuspendNote& n : suspend_notes_) {
        if (n.down > safe_seen_until_) samples.push_back({n.down, n.safe_at_down, false});
        if (n.resumed != Nanos::max() && n.resumed > safe_seen_until_)
            samples.push_back({n.resumed, n.safe_at_resume, n.safe_at_down});
    }
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.time < b.time; });
    samples.push_back({ce::clock::Now(), board_->Gpio().Output(kSafeOutputsLine), false});
    for (const Sample& s : samples) {
        if (s.resume_of_safe_suspend && safe_seen_) safe_suspend_resumed_ = true;
        if (s.safe && !safe_seen_) {
            safe_seen_ = true;
            safe_suspend_resumed_ = false;
        } else if (!s.safe && safe_seen_) {
            safe_seen_ = false;
            if (!safe_suspend_resumed_)
                return Fail("the board's outputs were put back after main power failed before a "
                            "suspend that began with them safe had resumed");
        }
        safe_seen_until_ = s.time;
    }
    return true;
}

// "ACLINK_CONTROL" is held only inside a codec access: its holder may spin on the timer or
// sleep through a reset's hold, never wait on anything else, it is a live thread, and it
// is not the soak's own (which makes no codec access while it checks). With the lock free
// no codec access is under way, and the speaker path's two codec settings agree: the
// master volume and the speaker stages are both on or both off (a change of the path
// writes both; one left behind means an access of another thread took its place).
bool SoakRun::CheckLinkLock() {
    const ce::kernel::MutexHolder holder = ce::kernel::NamedMutexHolder(u"ACLINK_CONTROL");
    if (holder.owner == 0) {
        const Nanos now = ce::clock::Now();
        if (g_asleep.load() || ce::power::Asleep() || Disturbed(now, now)) return true;
        sim::audio::Ac97Controller& ac97 = board_->Ac97();
        const uint16_t master = ac97.CodecRegister(kCodecMasterVolume);
        const uint16_t stages = ac97.CodecRegister(kCodecVendorPower2);
        const bool master_on = (master & kCodecMasterMute) == 0;
        const bool stages_on = (stages & kCodecSpeakerStagesOff) == 0;
        if (master_on != stages_on) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the codec's master volume (0x%04X) and speaker stages (0x%04X) disagree "
                          "with no codec access under way: a write of a speaker path change was lost",
                          master, stages);
            return Fail(text);
        }
        return true;
    }
    if (holder.owner == GetCurrentThreadId())
        return Fail("\"ACLINK_CONTROL\" is held by the soak's own thread, which is in no codec "
                    "access (a codec access left it held)");
    if (holder.ended)
        return Fail("\"ACLINK_CONTROL\" is held by thread " + std::to_string(holder.owner) +
                    ", which has ended");
    if (holder.waits_in.empty() || holder.waits_in == "a timer spin" || holder.waits_in == "Sleep")
        return true;
    return Fail("\"ACLINK_CONTROL\" is held by " + holder.owner_name + " while it waits in " +
                holder.waits_in + " (the lock is for one codec access)");
}

// The log's files: the exact header, then lines of 25 values in the line format, their
// times in order within each file.
bool SoakRun::CheckLogs() {
    static const std::string kHeader =
        "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,"
        "PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,"
        "SPS BatteryFlag,SPS BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,"
        "SPS BatteryTemperature,SPS BatteryChemistry,Reboot,Suspend,PFI IRQ,"
        "PFI Critical Suspend,Low Batt,Very Low Batt";
    std::error_code error;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/Battery Logs", error)) {
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string name = entry.path().filename().string();
        if (text.compare(0, kHeader.size() + 2, kHeader + "\r\n") != 0)
            return Fail(name + ": the header is not the log's header");
        int last_second = -1;
        size_t pos = kHeader.size() + 2, line_number = 1;
        while (pos < text.size()) {
            ++line_number;
            const size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) return Fail(name + ": a line without its CR LF");
            const std::string line = text.substr(pos, end - pos);
            pos = end + 2;
            int h = 0, m = 0, s = 0, consumed = 0;
            if (std::sscanf(line.c_str(), "%2d:%2d:%2d,%n", &h, &m, &s, &consumed) != 3 ||
                consumed != 9 || h > 23 || m > 59 || s > 59)
                return Fail(name + " line " + std::to_string(line_number) + ": the time");
            int fields = 1;
            for (size_t i = 9; i < line.size(); ++i) {
                const char c = line[i];
                if (c == ',') ++fields;
                else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != 'x' && c != '-')
                    return Fail(name + " line " + std::to_string(line_number) + ": not a number");
            }
            if (fields != 22)  // after the time
                return Fail(name + " line " + std::to_string(line_number) + ": " +
                            std::to_string(fields + 1) + " columns");
            const int second = h * 3600 + m * 60 + s;
            if (second < last_second)
                return Fail(name + " line " + std::to_string(line_number) + ": earlier than the line before");
            last_second = second;
        }
    }
    if (files == 0) return Fail("no battery log was written");
    return true;
}

bool SoakRun::CloseAllStreams() {
    for (ClientStream& s : streams_)
        if (!CloseStream(*this, s)) return false;
    streams_.clear();
    return true;
}

bool SoakRun::Run() {
    g_current_replay = Replay(seed_, options_);
#ifndef DEVSIM_SOAK_SANITIZER
    CatchCrashes(g_current_replay);
#endif
    by_kind_.assign(std::size(kEvents), 0);
    if (!SetUpRoot()) return false;
    clock_ = std::make_unique<ce::clock::VirtualTimeScope>(schedule_);
    ce::trace::StartHash(keep_digests_);
    g_ledger = &ledger_;
    g_asleep = false;
    {
        std::lock_guard<std::mutex> lock(g_power_times.mutex);
        g_power_times.suspends.clear();
    }
    suspend_notes_.clear();
    ce::power::SetTransitionListener([this](ce::power::Transition t) {
        g_asleep = t == ce::power::Transition::kSuspending;
        const bool safe = board_ && board_->Gpio().Output(kSafeOutputsLine);
        std::lock_guard<std::mutex> lock(g_power_times.mutex);
        std::vector<SuspendNote>& notes = g_power_times.suspends;
        if (g_asleep) {
            notes.push_back({ce::clock::Now(), Nanos::max(), Nanos::max(), safe, false});
        } else if (!notes.empty() && notes.back().resumed == Nanos::max()) {
            // Asleep until the power-up began; the resume is over now.
            notes.back().wake = ce::power::LastWakeTime();
            notes.back().resumed = ce::clock::Now();
            notes.back().safe_at_resume = safe;
        }
    });
    ac_ = random_.Chance(3);
    // One seed in eight starts with a fault at start-up, then boots again without it.
    if (random_.Chance(8)) {
        boot_fault_ = kBootFaults[random_.In(0, std::size(kBootFaults) - 1)].name;
        if (!Boot(boot_fault_)) return false;
        clock_->RunFor(seconds(3));
        if (!QuietForTearDown()) return false;
        TearDown();
    }
    if (!Boot("")) return false;

    const Nanos end = ce::clock::Now() + std::chrono::duration_cast<Nanos>(kDay * options_.days);
    const double events = kEventsPerDay * options_.days;
    const int64_t mean_gap_ms = static_cast<int64_t>(
        std::chrono::duration_cast<milliseconds>(kDay * options_.days).count() / (events + 1));
    while (ce::clock::Now() < end) {
        const Nanos gap = milliseconds(random_.In(0, 2 * mean_gap_ms));
        clock_->RunFor(std::min(gap, end - ce::clock::Now()));
        if (!CheckAfterEvent()) return false;
        if (ce::clock::Now() >= end) break;
        const size_t kind = DrawEvent(random_);
        const Event& event = kEvents[kind];
        ++by_kind_[kind];
        last_event_ = event.name;
        if (options_.trace) {
            std::fprintf(stderr, "%10.3f s  %s\n", std::chrono::duration<double>(ce::clock::Now()).count(),
                         event.name);
        }
        event.run(*this);
        ++events_;
        if (!why_.empty()) return false;
        if (!CheckAfterEvent()) return false;
    }
    last_event_ = "end of the run";
    pic().ClearFaults();
    // A suspend still running would go on into the next seed's device; from here on none
    // begins (a pack at its critical voltage asks again and again, and a suspend that
    // follows another at once leaves no moment awake to wait for).
    if (!QuietForTearDown()) return false;
    if (!CloseAllStreams()) return false;
    clock_->RunFor(seconds(10));  // a last gauge cycle with the log line
    if (!CheckAfterEvent()) return false;
    if (!QuietForTearDown()) return false;
    TearDown();
    ce::power::SetTransitionListener(nullptr);
    if (!CheckLogs()) return false;
    device_time_ = ce::clock::Now();
    g_ledger = nullptr;
    EndTrace();
    clock_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    return true;
}

void SoakRun::EndTrace() {
    trace_hash_ = ce::trace::Hash();
    trace_events_ = ce::trace::EventCount();
    digests_ = ce::trace::TakeDigests();
    ce::trace::StopHash();
    decisions_ = ce::clock::RecordedDecisions();
}

std::string SoakRun::Summary() const {
    char text[256];
    std::snprintf(text, sizeof text, "seed %" PRIu64 ": %d events, %d suspends, %d audio headers%s%s",
                  seed_, events_, suspends, headers, boot_fault_.empty() ? "" : ", start-up fault: ",
                  boot_fault_.c_str());
    return text;
}

// Writes the failed seed's schedule decisions where a replay finds them (the current
// folder, else the temporary one); the path, or empty when nothing could be written.
std::string SaveDecisions(uint64_t seed, const std::string& decisions) {
    const std::string name = "devsim-soak-" + std::to_string(seed) + ".schedule";
    std::error_code no_temp;
    for (const std::filesystem::path& dir :
         {std::filesystem::path("."), std::filesystem::temp_directory_path(no_temp)}) {
        if (dir.empty()) continue;
        const std::string path = (dir / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << decisions;
        out.close();
        if (out) return path;
    }
    return {};
}

// The soak's timeline, and the seed that runs now, for the failure reports.
TimelineOutput* g_timeline = nullptr;
uint64_t g_timeline_seed = 0;

// A failed seed's timeline goes where the options say; with only --timeline-last, beside
// its saved schedule: the current folder, else the temporary one.
void WriteFailureTimeline(uint64_t seed) {
    if (!g_timeline || !g_timeline->recorder()) return;
    std::string json = g_timeline->options().json_path;
    std::string vcd = g_timeline->options().vcd_path;
    if (json.empty() && vcd.empty()) {
        std::error_code no_temp;
        const std::filesystem::path dir = access(".", W_OK) == 0
                                              ? std::filesystem::path(".")
                                              : std::filesystem::temp_directory_path(no_temp);
        const std::string base = (dir / ("devsim-soak-" + std::to_string(seed))).string();
        json = base + ".timeline.json";
        vcd = base + ".vcd";
    }
    g_timeline->FinishFor(json, vcd, "up to the failure");
}

void PrintFailure(SoakRun& run, uint64_t seed, const SoakOptions& options) {
    const double at_s = std::chrono::duration<double>(ce::clock::Now()).count();
    run.EndTrace();
    std::fprintf(stderr,
                 "devsim soak: seed %" PRIu64 " failed after \"%s\" at %.3f s of device time: %s\n"
                 "  replay: %s\n",
                 seed, run.last_event().c_str(), at_s, run.why().c_str(), Replay(seed, options).c_str());
    WriteFailureTimeline(seed);
    if (options.schedule == "free") return;  // a free run takes no decisions to record
    const std::string saved = SaveDecisions(seed, run.decisions());
    if (!saved.empty())
        std::fprintf(stderr, "  or exactly these turns again: devsim soak --seeds 1 --first %" PRIu64
                     " --days %g --schedule replay:%s\n", seed, options.days, saved.c_str());
}

// Two runs of one seed that should be the same: the first event where they part, or a
// word on their lengths when one is a prefix of the other.
std::string FirstDifference(const std::vector<ce::trace::Digest>& a,
                            const std::vector<ce::trace::Digest>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i].value == b[i].value && a[i].kind == b[i].kind && a[i].thread == b[i].thread &&
            a[i].time_ns == b[i].time_ns)
            continue;
        char text[512];
        std::snprintf(text, sizeof text,
                      "event %zu differs: the first run had %s by %s at %.6f s, the second %s by "
                      "%s at %.6f s",
                      i + 1, ce::trace::KindName(a[i].kind), ce::trace::ThreadName(a[i].thread).c_str(),
                      a[i].time_ns / 1e9, ce::trace::KindName(b[i].kind),
                      ce::trace::ThreadName(b[i].thread).c_str(), b[i].time_ns / 1e9);
        return text;
    }
    return "the runs agree for " + std::to_string(n) + " events, then one has " +
           std::to_string(std::max(a.size(), b.size()) - n) + " more";
}

// ---- Results for machines (--report, --junit) -------------------------------------------

// The seed that runs now, for its record in the result files: `run` is the run under way
// (the second one while --check-determinism runs it), null once the seed has its record.
struct SeedInProgress {
    SoakResultFiles* files = nullptr;
    const SoakOptions* options = nullptr;
    const SoakRun* run = nullptr;
    uint64_t seed = 0;
    std::string schedule;
    std::chrono::steady_clock::time_point started;
};
SeedInProgress g_seed;

void BeginSeed(uint64_t seed, const ce::clock::Schedule& schedule, const SoakRun& run) {
    g_seed.run = &run;
    g_seed.seed = seed;
    g_seed.schedule = schedule.Text();
    g_seed.started = std::chrono::steady_clock::now();
}

// Adds the seed's record from `run`, passed when `failure` is empty; false when it cannot
// be written.
bool AddRecord(const SoakRun& run, const std::string& failure, Nanos device_time,
               uint64_t trace_hash, uint64_t trace_events) {
    if (!g_seed.files || !g_seed.run) return true;
    SeedRecord record;
    record.seed = g_seed.seed;
    record.schedule = g_seed.schedule;
    record.device_days = std::chrono::duration<double>(device_time).count() / 86400.0;
    const std::vector<uint64_t>& by_kind = run.events_by_kind();
    for (size_t i = 0; i < std::size(kEvents); ++i)
        record.events.emplace_back(kEvents[i].name, i < by_kind.size() ? by_kind[i] : 0);
    record.passed = failure.empty();
    record.failure = failure;
    record.host_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_seed.started).count();
    record.trace_hash = trace_hash;
    record.trace_events = trace_events;
    record.replay = Replay(g_seed.seed, *g_seed.options);
    g_seed.run = nullptr;
    std::string error;
    if (g_seed.files->Add(record, &error)) return true;
    std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
    return false;
}

// A run that ended (its trace figures taken): passed, or failed with `failure` after
// `device_time`.
bool RecordSeed(const SoakRun& run, const std::string& failure, Nanos device_time) {
    return AddRecord(run, failure, device_time, run.trace_hash(), run.trace_events());
}

std::string FailureOf(const SoakRun& run) {
    return "after \"" + run.last_event() + "\": " + run.why();
}

// A report that ends the process (a deadlock, a sanitizer finding) records the seed that
// ran, with its trace as it stands.
void RecordEndingSeed(const std::string& failure) {
    if (!g_seed.files || !g_seed.run) return;
    AddRecord(*g_seed.run, failure, ce::clock::Now(), ce::trace::Hash(), ce::trace::EventCount());
    std::string error;
    if (!g_seed.files->Finish(&error)) std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
}

void OnDeadlock(const std::string& report) {
    std::fprintf(stderr, "devsim soak: deadlock\n%s\n  replay: %s\n", report.c_str(),
                 g_current_replay.c_str());
    WriteFailureTimeline(g_timeline_seed);
    RecordEndingSeed(report.substr(0, report.find('\n')));
    std::fflush(nullptr);
    _exit(1);
}

#ifdef DEVSIM_SOAK_SANITIZER
void OnSanitizerDeath() {
    std::fprintf(stderr, "devsim soak: a sanitizer finding ended the run\n  replay: %s\n",
                 g_current_replay.c_str());
    RecordEndingSeed("a sanitizer finding ended the run");
}
#endif

// Ctrl-C, SIGTERM and SIGHUP while the seeds run. They are blocked in every thread (the
// seeds' platform threads start blocked too) and taken by a thread of their own with
// sigwait: the first asks for a stop after the running seed and says so, a second ends
// the soak at once. A signal never lands in a thread of the device under test.
class SoakStop {
  public:
    SoakStop() {
        sigemptyset(&signals_);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, signal);
        pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
        waiter_ = std::thread([this] { Wait(); });
    }
    ~SoakStop() {
        done_.store(true);
        pthread_kill(waiter_.native_handle(), SIGHUP);
        waiter_.join();
        // A signal that came as the soak ended is taken here, not by the restored mask.
        const timespec now{0, 0};
        while (sigtimedwait(&signals_, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SoakStop(const SoakStop&) = delete;
    SoakStop& operator=(const SoakStop&) = delete;

    bool Requested() const { return signal_.load() != 0; }

  private:
    void Wait() {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals_, &signal) != 0 || done_.load()) return;
            if (signal_.exchange(signal) != 0) {
                std::fprintf(stderr, "devsim soak: stopped at once by a second signal\n");
                std::fflush(nullptr);
                _exit(128 + signal);
            }
            NoteStopSignal(signal);
            std::fprintf(stderr, "devsim soak: stopping after the seed that runs (a second "
                                 "Ctrl-C stops at once)\n");
        }
    }

    sigset_t signals_, previous_;
    std::atomic<int> signal_{0};
    std::atomic<bool> done_{false};
    std::thread waiter_;
};

// The command that runs the seeds from `next` to `last` with the same options.
std::string GoOnCommand(uint64_t next, uint64_t last, const SoakOptions& options) {
    char text[96];
    std::snprintf(text, sizeof text, "devsim soak --seeds %" PRIu64 " --first %" PRIu64, last - next + 1,
                  next);
    return text + ReplayOptions(options) + (options.check_determinism ? " --check-determinism" : "") +
           (options.verbose ? " --verbose" : "") + (options.trace ? " --trace" : "");
}

// How far the soak is: on a terminal one line, rewritten in place as each seed starts and
// ends; elsewhere a line for each seed that passed, flushed at once so that a pipe sees it
// when it happens (with --verbose the seed's own line says it). With --trace, whose lines
// go to the same terminal, no line is kept in place.
class SoakProgress {
  public:
    explicit SoakProgress(const SoakOptions& options)
        : options_(options), live_(isatty(STDOUT_FILENO) != 0 && !options.trace) {}
    void Running(uint64_t seed, uint64_t passed, Nanos device_time) {
        if (!live_) return;
        Draw(Text(passed, device_time) + ", seed " + std::to_string(seed) + " runs");
    }
    void Passed(uint64_t seed, uint64_t passed, Nanos device_time) {
        if (live_) {
            Draw(Text(passed, device_time));
        } else if (!options_.verbose) {
            std::printf("soak: seed %" PRIu64 " passed; %s\n", seed, Text(passed, device_time).c_str());
            std::fflush(stdout);
        }
    }
    // A line that stays, above the live line.
    void Line(const std::string& text) {
        Clear();
        std::printf("%s\n", text.c_str());
        if (live_ && !shown_.empty()) std::printf("%s", shown_.c_str());
        std::fflush(stdout);
    }
    // The live line goes, before the closing lines.
    void End() {
        Clear();
        shown_.clear();
        std::fflush(stdout);
    }

  private:
    std::string Text(uint64_t passed, Nanos device_time) const {
        char text[160];
        std::snprintf(text, sizeof text, "%" PRIu64 " of %" PRIu64 " seeds passed, %.2f device days, no failure",
                      passed, options_.seeds, std::chrono::duration<double>(device_time).count() / 86400.0);
        return text;
    }
    void Draw(const std::string& text) {
        Clear();
        shown_ = "soak: " + text;
        std::printf("%s", shown_.c_str());
        std::fflush(stdout);
    }
    void Clear() {
        if (live_ && !shown_.empty()) std::printf("\r\033[K");
    }

    const SoakOptions& options_;
    bool live_;
    std::string shown_;
};

bool ParseNumber(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoull(text);
    return true;
}

// What devsim soak is told: the seeds' options, and the shard of the campaign this
// process runs and where its results go.
struct SoakCommandOptions {
    SoakOptions soak;
    std::string shard, report_path, junit_path;
    uint64_t shards = 0;
};

int RunSoak(Context& context, SoakCommandOptions command);

// A whole number option of the soak; `above_zero` refuses 0.
ParseValue<uint64_t> SoakNumber(bool above_zero) {
    return [above_zero](const std::string& text, uint64_t* value, std::string* why) {
        uint64_t n = 0;
        if (ParseNumber(text, &n) && (n > 0 || !above_zero)) {
            *value = n;
            return true;
        }
        *why = std::string("needs a whole number") + (above_zero ? " above 0" : "") + ", not \"" +
               text + "\"";
        return false;
    };
}

Runner DeclareSoak(CLI::App& app) {
    auto command = std::make_shared<SoakCommandOptions>();
    SoakOptions& options = command->soak;
    AddParsed(app, "--seeds", "N", &options.seeds, SoakNumber(true), "how many seeds to run");
    AddParsed(app, "--first", "S", &options.first, SoakNumber(false),
              "the first seed (default 1); seeds S to S+N-1 run");
    AddParsed<double>(
        app, "--days", "D", &options.days,
        [](const std::string& text, double* days, std::string* why) {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(value > 0) || value > 365) {
                *why = "needs a number of days above 0, at most 365 (0.5 is twelve hours)";
                return false;
            }
            *days = value;
            return true;
        },
        "device time per seed in days (default 1; 0.25 is six hours)");
    AddParsed<std::string>(
        app, "--schedule", "S", &options.schedule,
        [](const std::string& text, std::string* schedule, std::string* why) {
            SoakOptions check;
            check.schedule = text;
            ScheduleFor(check.first, check, why);
            if (text.empty()) *why = "needs fifo, free, random, pct[:DEPTH] or replay:FILE";
            if (!why->empty()) return false;
            *schedule = text;
            return true;
        },
        "how the device's threads take turns: fifo (default: the thread that became runnable "
        "first runs), random or pct[:DEPTH] (a random interleaving drawn from the seed, to find "
        "races; pct is probabilistic concurrency testing, DEPTH 3 by default), replay:FILE (the "
        "turns a failed seed recorded), or free (every thread at once on the host)");
    app.add_flag("--check-determinism", options.check_determinism,
                 "runs each seed twice and compares the device traces (thread turns, register "
                 "accesses, registry and file writes, audio frames); a difference names the "
                 "first event that differs");
    app.add_flag("--verbose", options.verbose,
                 "a line for each seed: its events, suspends, audio headers and trace hash; at "
                 "the end the device time and the count of each kind of event");
    app.add_flag("--trace", options.trace,
                 "each event on standard error as it happens, with its device time");
    AddParsed<std::string>(
        app, "--shard", "I/N", &command->shard,
        [](const std::string& text, std::string* shard, std::string* why) {
            if (text.empty()) {
                *why = "needs a value I/N (shard I of N, counted from 0)";
                return false;
            }
            *shard = text;
            return true;
        },
        "runs shard I of N (counted from 0) of the seeds: a block of them, so that the N "
        "shards together run each seed once; without it a Slurm array task takes its shard "
        "from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT, a Kubernetes indexed job from "
        "JOB_COMPLETION_INDEX");
    AddParsed(app, "--shards", "N", &command->shards, SoakNumber(true),
              "the count of shards, with the index from the environment");
    AddName(app, "--report", "FILE", &command->report_path,
            "a JSON line for each seed as it ends: seed, schedule, device days, events by kind, "
            "result, host seconds, trace hash, replay command (devsim soak-report merges the "
            "shards' reports)");
    AddName(app, "--junit", "FILE", &command->junit_path,
            "JUnit XML with a test case for each seed, written at the end");
    app.footer(
        "Progress: on a terminal one line kept in place (seeds passed, device days),\n"
        "elsewhere a line for each seed that passed. Ctrl-C or SIGTERM stops the soak\n"
        "after the seed that runs, with the seeds that passed and the command that goes\n"
        "on from the next seed.\n");
    return [command](Context& context) { return RunSoak(context, *command); };
}

int RunSoak(Context& context, SoakCommandOptions command) {
    SoakOptions& options = command.soak;
    const std::string& shard_option = command.shard;
    const std::string& report_path = command.report_path;
    const std::string& junit_path = command.junit_path;
    const uint64_t shards_option = command.shards;
    if (options.check_determinism && options.schedule == "free")
        return UsageError("devsim soak", "--check-determinism needs a schedule that takes turns "
                                         "(a free run is not the same twice)");
    if (options.schedule.rfind("replay:", 0) == 0 && options.seeds != 1)
        return UsageError("devsim soak", "a replayed schedule is one seed's: --seeds 1");
    ce::clock::SetDeadlockHandler(OnDeadlock);
#ifdef DEVSIM_SOAK_SANITIZER
    __sanitizer_set_death_callback(OnSanitizerDeath);
#endif
    // Ctrl-C or SIGTERM ends the soak after the seed that runs, with what passed and the
    // command that goes on from there; a second one ends it at once.
    SoakStop stop;
    SoakProgress progress(options);
    std::fprintf(stderr,
                 "devsim soak: about one seed in eight starts with a fault at start-up on "
                 "purpose (a register window that does not map, an allocation that fails), "
                 "then starts again: the device manager's \"Init failed\" and \"WAV_Init "
                 "failed\" lines on standard error come from those\n");
    const auto started = std::chrono::steady_clock::now();
    uint64_t passed = 0;
    std::vector<uint64_t> by_kind(std::size(kEvents), 0);
    Nanos device_time{};
    TimelineOutput timeline(context.timeline, "soak");
    g_timeline = &timeline;
    struct Forget {
        ~Forget() { g_timeline = nullptr; }
    } forget;
    // A shard runs its block of the campaign's seeds as if they were all there is, so that
    // its replay commands name the seeds of its own process.
    std::string error;
    const std::optional<SoakShard> shard = ChooseSoakShard(shard_option, shards_option, &error);
    if (!shard) {
        std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
        return 2;
    }
    const SoakCampaign campaign{options.first, options.seeds, options.days, options.schedule};
    const SeedBlock block = ShardSeeds(options.first, options.seeds, *shard);
    options.first = block.first;
    options.seeds = block.seeds;
    SoakResultFiles results;
    if (!results.Open(report_path, junit_path, campaign, *shard, &error)) {
        std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
        return 2;
    }
    g_seed.files = &results;
    g_seed.options = &options;
    if (shard->Sharded()) {
        if (block.seeds == 0) {
            std::printf("devsim soak: shard %s has no seeds: the campaign's %" PRIu64
                        " seeds are fewer than its shards\n",
                        shard->Text().c_str(), campaign.seeds);
            return 0;
        }
        std::printf("devsim soak: shard %s of seeds %" PRIu64 " to %" PRIu64 ": seeds %" PRIu64
                    " to %" PRIu64 "\n",
                    shard->Text().c_str(), campaign.first, campaign.first + campaign.seeds - 1,
                    block.first, block.first + block.seeds - 1);
        std::fflush(stdout);
    }
    const uint64_t last = options.first + options.seeds - 1;
    for (uint64_t seed = options.first; seed <= last; ++seed) {
        progress.Running(seed, passed, device_time);
        const ce::clock::Schedule schedule = ScheduleFor(seed, options, nullptr);
        g_timeline_seed = seed;
        SoakRun run(seed, options, schedule, options.check_determinism);
        BeginSeed(seed, schedule, run);
        if (!run.Run()) {
            progress.End();
            PrintFailure(run, seed, options);
            if (passed > 0)
                std::fprintf(stderr, "devsim soak: seeds %" PRIu64 " to %" PRIu64 " passed before it\n",
                             options.first, seed - 1);
            RecordSeed(run, FailureOf(run), ce::clock::Now());
            return 1;
        }
        if (options.check_determinism) {
            SoakRun again(seed, options, schedule, true);
            g_seed.run = &again;
            if (!again.Run()) {
                std::fprintf(stderr, "devsim soak: seed %" PRIu64 " passed, then failed when run again: "
                             "the run is not determined by its seed\n", seed);
                PrintFailure(again, seed, options);
                RecordSeed(again, "passed, then failed when run again " + FailureOf(again),
                           ce::clock::Now());
                return 1;
            }
            if (again.trace_hash() != run.trace_hash() || again.trace_events() != run.trace_events()) {
                const std::string difference = FirstDifference(run.digests(), again.digests());
                std::fprintf(stderr,
                             "devsim soak: seed %" PRIu64 " ran differently the second time (trace "
                             "hash %016" PRIx64 " then %016" PRIx64 "): %s\n  replay: %s\n",
                             seed, run.trace_hash(), again.trace_hash(), difference.c_str(),
                             Replay(seed, options).c_str());
                RecordSeed(run, "ran differently the second time: " + difference, run.device_time());
                return 1;
            }
            g_seed.run = &run;  // the second run is gone
        }
        if (!RecordSeed(run, "", run.device_time())) return 2;
        ++passed;
        for (size_t i = 0; i < by_kind.size(); ++i) by_kind[i] += run.events_by_kind()[i];
        device_time += run.device_time();
        progress.Passed(seed, passed, device_time);
        if (options.verbose) {
            char trace[96];
            std::snprintf(trace, sizeof trace, ", trace %016" PRIx64 " (%" PRIu64 " events)",
                          run.trace_hash(), run.trace_events());
            progress.Line(run.Summary() + trace);
        }
        if (stop.Requested() && seed < last) {
            progress.End();
            const double host_s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::printf("devsim soak: stopped by a signal after seed %" PRIu64 ": %" PRIu64
                        " seeds passed (%" PRIu64 " to %" PRIu64 "), %g device days each, %.1f s\n"
                        "  to go on from the next seed: %s\n",
                        seed, passed, options.first, seed, options.days, host_s,
                        GoOnCommand(seed + 1, last, options).c_str());
            std::fflush(stdout);
            return 1;
        }
    }
    progress.End();
    if (!results.Finish(&error)) {
        std::fprintf(stderr, "devsim soak: %s\n", error.c_str());
        return 2;
    }
    const double host_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("devsim soak: %" PRIu64 " seeds passed (%" PRIu64 " to %" PRIu64
                "), %g device days each, %.1f s\n",
                passed, options.first, last, options.days, host_s);
    if (options.verbose) {
        uint64_t events = 0;
        for (uint64_t n : by_kind) events += n;
        std::printf("  %.2f device days in all (with start-ups and resumes), %" PRIu64 " events:\n",
                    std::chrono::duration<double>(device_time).count() / 86400.0, events);
        for (size_t i = 0; i < by_kind.size(); ++i)
            std::printf("  %8" PRIu64 "  %s\n", by_kind[i], kEvents[i].name);
    }
    // With only --timeline-last, the flight recorder is for failures.
    if (timeline.options().json_path.empty() && timeline.options().vcd_path.empty())
        timeline.FinishFor({}, {}, "");
    return timeline.Finish() ? 0 : 1;
}

const Command soak{"soak",
                   "seeded fault soak: a simulated device day per seed with random faults, "
                   "checked after every event; a failure prints the command that replays it",
                   DeclareSoak, RunsDevice::kYes};

}  // namespace
}  // namespace devsim
