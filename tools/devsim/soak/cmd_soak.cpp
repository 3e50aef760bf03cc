// devsim soak: seeded fault soak of the booted handheld. For each seed, a simulated stretch
// of device time (a day unless --days says otherwise) on the virtual clock, with random
// faults and activity drawn from the seed: the microcontroller falls silent, garbles, splits
// or delays its answers, external power flaps, the pack is swapped, main power fails or
// glitches, the device suspends and resumes, a start-up finds a window that does not map or
// an allocation that fails, audio streams are opened, written, looped, reset and closed
// on "WAV1:", and sounds play through devsim play's player. After every event the run checks what must always hold: a status read
// without refresh does not wait for the gauge, the status record is in its ranges, every
// audio header written comes back exactly once and never twice; at the end of the seed the
// battery log's lines are well formed and in time order. A deadlock (the virtual clock's
// report) or any failed check prints the seed and the command that replays exactly that
// run, and the soak exits 1.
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

#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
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

// The device times of the suspends (the drivers are down) and resumes (they are up again)
// since the speaker path was last checked; from the power manager's thread.
struct PowerTimes {
    std::mutex mutex;
    std::vector<std::pair<Nanos, bool>> changes;  // time, asleep from then on
};
PowerTimes g_power_times;

// The longest a wave message may take in device time: the codec lock's wait (3000 ms) with
// room for the codec accesses around it.
constexpr Nanos kWaveMessageBound = std::chrono::milliseconds(3500);
// How long the speaker path stays on after a close, and how late a change of the path
// may take effect after the call that made it (codec writes cross the AC-link).
constexpr Nanos kCloseSettle = std::chrono::milliseconds(50);
constexpr Nanos kPathLatency = std::chrono::milliseconds(1);

void AudioCallback(HWAVEOUT, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    if (message != MM_WOM_DONE || !g_ledger) return;
    std::lock_guard<std::mutex> lock(g_ledger->mutex);
    auto* header = reinterpret_cast<WAVEHDR*>(param1);
    if (g_ledger->outstanding.erase(header) == 0 && g_ledger->fault.empty())
        g_ledger->fault = "a header came back that was not queued (twice, or never written)";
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
    // A stream closes: from `started` (before the close call) the speaker path stays on
    // for kCloseSettle if it was on; it was closed by `ended`.
    void NoteClose(Nanos started, Nanos ended) {
        close_windows_.push_back(started);
        last_close_end_ = ended;
    }
    int suspends = 0;
    int headers = 0;

  private:
    bool SetUpRoot();
    bool Boot(const std::string& fault);
    void TearDown();
    bool CheckAfterEvent();
    bool CheckSpeakerPath();
    bool CheckLinkLock();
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
    ++run.suspends;
}

void PowerGlitch(SoakRun& run) {
    run.board().RaisePowerGlitch(milliseconds(run.random().In(1, 6)));
}

void SuspendAndResume(SoakRun& run) {
    ce::power::SetSuspendDuration(milliseconds(run.random().In(100, 600000)));
    PowerPolicyNotify(PPN_SUSPENDKEYPRESSED, 0);
    ++run.suspends;
}

void AudioOpen(SoakRun& run) {
    if (!run.audio_up() || run.streams().size() >= 4) return;
    ClientStream stream;
    const WORD channels = static_cast<WORD>(run.random().In(1, 2));
    const WORD bits = run.random().Chance(2) ? 8 : 16;
    static constexpr DWORD kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 7, 96000};
    const DWORD rate = kRates[run.random().In(0, 8)];
    const WORD align = static_cast<WORD>(channels * bits / 8);
    stream.format = WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
    if (run.Wave("waveOutOpen", [&] {
            return waveOutOpen(&stream.handle, 0, &stream.format,
                               reinterpret_cast<DWORD_PTR>(&AudioCallback), 0, CALLBACK_FUNCTION);
        }) != MMSYSERR_NOERROR)
        return;
    run.streams().push_back(std::move(stream));
}

ClientStream* PickStream(SoakRun& run) {
    if (run.streams().empty()) return nullptr;
    return &run.streams()[static_cast<size_t>(run.random().In(0, run.streams().size() - 1))];
}

// Writes one header (or, with `loop`, a loop of two) to a stream.
void WriteHeaders(SoakRun& run, bool loop);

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
            run.Wave("waveOutBreakLoop", [&] { return waveOutBreakLoop(s->handle); });
        else
            run.Wave("waveOutReset", [&] { return waveOutReset(s->handle); });
    }
}

void AudioPause(SoakRun& run) {
    if (!run.audio_up()) return;
    if (ClientStream* s = PickStream(run)) {
        run.Wave("waveOutPause", [&] { return waveOutPause(s->handle); });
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
    if (!player.Play({std::move(file)}, &error)) {
        if (!run.audio_up()) return;  // the device went to sleep under it
        run.Fail("a sound did not start playing: " + error);
        return;
    }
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

void WriteHeaders(SoakRun& run, bool loop) {
    if (!run.audio_up()) return;
    ClientStream* s = PickStream(run);
    if (!s) return;
    const int count = loop ? 2 : 1;
    bool endless = false;
    for (int i = 0; i < count; ++i) {
        auto h = std::make_unique<ClientHeader>();
        const size_t frames = static_cast<size_t>(run.random().In(0, 6000));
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
        if (run.Wave("waveOutPrepareHeader", [&] {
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
        run.Wave("waveOutBreakLoop", [&] { return waveOutBreakLoop(s->handle); });
    }
}

// Every header of the stream is back once the stream has been reset; then it closes.
bool CloseStream(SoakRun& run, ClientStream& s) {
    if (!run.WaitAwake()) return run.Fail("the device did not resume within an hour");
    run.Wave("waveOutReset", [&] { return waveOutReset(s.handle); });
    {
        std::lock_guard<std::mutex> lock(g_ledger->mutex);
        for (const auto& h : s.headers)
            if (g_ledger->outstanding.count(&h->header))
                return run.Fail("a header written to a stream was not back after its reset");
    }
    for (const auto& h : s.headers)
        run.Wave("waveOutUnprepareHeader",
                 [&] { return waveOutUnprepareHeader(s.handle, &h->header, sizeof h->header); });
    const Nanos close_started = ce::clock::Now();
    if (run.Wave("waveOutClose", [&] { return waveOutClose(s.handle); }) != MMSYSERR_NOERROR)
        return run.Fail("a stream with no buffers queued did not close");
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

// A stream opens within a close's 50 ms (or just after): the opening keeps the path on
// against the close's turn-off decision.
void AudioReopen(SoakRun& run) {
    if (!run.audio_up()) return;
    if (run.streams().empty()) AudioOpen(run);
    WriteHeaders(run, false);
    AudioClose(run);
    Sleep(static_cast<DWORD>(run.random().In(0, 70)));
    AudioOpen(run);
    WriteHeaders(run, false);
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
    path_on_ = false;
    close_windows_.clear();
    bool battery = false;
    audio_up_ = false;
    for (const ce::devices::LoadedDriver& driver : ce::devices::Boot()) {
        if (driver.device_name == u"BAT1:") battery = true;
        if (driver.device_name == u"WAV1:") audio_up_ = true;
    }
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
    pic_.reset();
    board_.reset();
    ce::faults::ClearKernelFaults();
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
    if (audio_up_ && (!CheckSpeakerPath() || !CheckLinkLock())) return false;
    std::lock_guard<std::mutex> lock(ledger_.mutex);
    if (!ledger_.fault.empty()) return Fail(ledger_.fault);
    return true;
}

// The speaker path against its policy since the last check, from the history of its
// changes: it stays on for 50 ms after each close that found it on, unless the device
// went to sleep meanwhile; it is off while the device sleeps; and it is off once no stream
// is open and the last close's 50 ms are over.
bool SoakRun::CheckSpeakerPath() {
    sim::audio::Ac97Controller& ac97 = board_->Ac97();
    const std::vector<sim::audio::SpeakerChange> changes = ac97.SpeakerChanges();
    ac97.ClearSpeakerChanges();
    std::vector<std::pair<Nanos, bool>> power;
    {
        std::lock_guard<std::mutex> lock(g_power_times.mutex);
        power.swap(g_power_times.changes);
    }
    const Nanos now = ce::clock::Now();
    auto ms = [](Nanos t) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(t).count());
        return std::string(text);
    };
    // The path at time t, from the state before the batch and the changes up to t.
    auto on_at = [&](Nanos t) {
        bool on = path_on_;
        for (const auto& c : changes)
            if (c.time <= t) on = c.on;
        return on;
    };
    auto slept_between = [&](Nanos from, Nanos to) {
        for (const auto& [time, asleep] : power)
            if (asleep && time >= from && time <= to) return true;
        return false;
    };
    // Each close's 50 ms.
    std::vector<Nanos> still_running;
    for (Nanos started : close_windows_) {
        if (on_at(started)) {
            for (const auto& c : changes) {
                if (c.on || c.time <= started || c.time >= started + kCloseSettle) continue;
                if (slept_between(started, c.time)) break;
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
    // Asleep: off from the power-down on, never on until the power-up. The sleeps of this
    // batch, each from its start to its wake (the last may still run).
    std::vector<std::pair<Nanos, Nanos>> sleeps;
    if (asleep_) sleeps.emplace_back(Nanos::min(), Nanos::max());
    for (const auto& [time, now_asleep] : power) {
        if (now_asleep) {
            if (on_at(time + kPathLatency))
                return Fail("the speaker path was still on when the device had gone to sleep at " +
                            ms(time));
            sleeps.emplace_back(time, Nanos::max());
        } else if (!sleeps.empty()) {
            sleeps.back().second = time;
        }
        asleep_ = now_asleep;
    }
    for (const auto& [from, to] : sleeps)
        for (const auto& c : changes)
            if (c.on && c.time > (from == Nanos::min() ? from : from + kPathLatency) && c.time < to)
                return Fail("the speaker path came on at " + ms(c.time) + " while the device slept");
    path_on_ = on_at(now);
    if (!asleep_ && streams_.empty() && path_on_ && now > last_close_end_ + kCloseSettle + kPathLatency)
        return Fail("the speaker path is on with no stream open, " + ms(now - last_close_end_) +
                    " after the last close");
    return true;
}

// "ACLINK_CONTROL" is held only inside a codec access: its holder may spin on the timer or
// sleep through a reset's hold, never wait on anything else, and it is a live thread.
bool SoakRun::CheckLinkLock() {
    const ce::kernel::MutexHolder holder = ce::kernel::NamedMutexHolder(u"ACLINK_CONTROL");
    if (holder.owner == 0) return true;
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
    by_kind_.assign(std::size(kEvents), 0);
    if (!SetUpRoot()) return false;
    clock_ = std::make_unique<ce::clock::VirtualTimeScope>(schedule_);
    ce::trace::StartHash(keep_digests_);
    g_ledger = &ledger_;
    g_asleep = false;
    {
        std::lock_guard<std::mutex> lock(g_power_times.mutex);
        g_power_times.changes.clear();
    }
    ce::power::SetTransitionListener([](ce::power::Transition t) {
        g_asleep = t == ce::power::Transition::kSuspending;
        std::lock_guard<std::mutex> lock(g_power_times.mutex);
        // Asleep from the power-down's end to the power-up's start.
        g_power_times.changes.emplace_back(g_asleep ? ce::clock::Now() : ce::power::LastWakeTime(),
                                           g_asleep.load());
    });
    ac_ = random_.Chance(3);
    // One seed in eight starts with a fault at start-up, then boots again without it.
    if (random_.Chance(8)) {
        boot_fault_ = kBootFaults[random_.In(0, std::size(kBootFaults) - 1)].name;
        if (!Boot(boot_fault_)) return false;
        clock_->RunFor(seconds(3));
        if (!WaitAwake()) return Fail("the device did not resume within an hour");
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
    // A suspend still running would go on into the next seed's device.
    if (!WaitAwake()) return Fail("the device did not resume within an hour");
    if (!CloseAllStreams()) return false;
    clock_->RunFor(seconds(10));  // a last gauge cycle with the log line
    if (!CheckAfterEvent()) return false;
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
