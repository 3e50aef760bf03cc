// The timeline of a run: what the device's threads did and what happened on the board, on
// one device-time axis, built from the platform's device trace (ce/trace.h) as it comes.
//
// Each platform thread is a track, named as the code names it ("GaugePollThread
// (CellWatch.so)", "dma controller"), with a span for each stretch it runs, waits for its
// turn, or waits in a platform call (naming what it waits on, who holds it and who woke
// it). Moments are marks on the track of the thread that made them (interrupts, codec
// register writes, registry values, battery log lines, wave messages, power transitions,
// debug output) or on a track of the board (the microcontroller's packets and answers, the
// DMA controller's halves, underruns and repeats, the board's signals). Counters follow the
// battery's percent, voltage and current, the open streams and the line output's level.
// The board's signals (GPIO lines, external power, amplifier, speaker path, DMA run bits,
// the serial line's busy state, suspend) are also kept as changes for a waveform.
//
// The recorder keeps everything it saw, or with `keep` only the last stretch of device
// time (a flight recorder), so its memory follows `keep` whatever the run's length.
//
//   devsim::timeline::Recorder recorder(std::chrono::seconds(30));
//   recorder.Start();
//   RunTheDevice();
//   recorder.Stop();
//   recorder.WriteJson("run.json", &error);   // Chrome trace events: Perfetto, speedscope
//   recorder.WriteVcd("run.vcd", &error);     // GTKWave, PulseView
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ce/clock.h"
#include "ce/trace.h"

namespace devsim::timeline {

class Recorder {
  public:
    // `keep` zero keeps the whole run.
    explicit Recorder(ce::clock::Nanos keep = ce::clock::Nanos{0});
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts and stops listening to the device trace (one recorder at a time).
    void Start();
    void Stop();

    // The recording as Chrome trace-event JSON, timestamps in microseconds of device time;
    // spans still open end at the latest moment seen.
    std::string Json() const;
    // The board's signals as a Value Change Dump (1 ns steps of device time).
    std::string Vcd() const;
    bool WriteJson(const std::string& path, std::string* error) const;
    bool WriteVcd(const std::string& path, std::string* error) const;

    // What the recorder holds: its items (spans, marks, counter samples), signal changes,
    // and about how many bytes they take with the names and tracks they use.
    size_t Items() const;
    size_t SignalChanges() const;
    size_t Bytes() const;
    // The device time of the latest moment seen (runs one after another follow each other).
    int64_t LatestNs() const;

    // One event of the device trace; the listener Start sets calls it.
    void On(const ce::trace::Event& event);

  private:
    struct Item {
        int64_t ts;        // device time, ns (runs one after another follow each other)
        int64_t dur;       // spans: ns; marks: -1; counters: -2
        uint32_t track;    // index in tracks_
        uint32_t name;     // interned
        uint32_t detail;   // interned ("" when none)
        double value;      // counters
        std::string text;  // marks: what happened
    };
    struct Track {
        int pid;       // 1: the device's threads, 2: the board, 3: counters
        uint64_t tid;  // a thread's id, or the board part's number
        std::string name;
    };
    struct Thread {
        enum class State { kUnknown, kRunning, kReady, kWaiting, kEnded } state = State::kUnknown;
        uint32_t track = 0;
        int64_t since = 0;
        uint32_t label = 0;  // the wait's span name
        uint64_t timeout_ns = ce::trace::kNoTimeout;
        std::string name;
        uint32_t woken_by = 0;  // "woken by NAME", interned
        std::string woken_by_name;
        // The last wait's label, and what it was made of.
        uint32_t wait_label = 0;
        std::string wait_call, wait_on;
        uint64_t wait_holder = 0, wait_timeout = 0;
    };
    struct Change {
        int64_t ts;
        uint32_t signal;
        uint64_t value;
    };

    // Hashes strings and string views alike, so that a lookup makes no string.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    uint32_t Intern(std::string_view text);
    std::string_view Numbered(std::string_view before, uint64_t number, std::string_view after);
    uint32_t BoardTrack(std::string_view name);
    uint32_t CounterTrack(std::string_view name);
    Thread& ThreadOf(uint32_t id);
    std::string ThreadLabel(uint32_t id);
    void Add(Item item);
    uint32_t TimedOut(uint64_t timeout_ns);
    uint32_t WaitLabel(Thread& t, const ce::trace::Event& e);
    uint32_t WokenBy(uint32_t waker);
    void EndSpan(Thread& t, int64_t at, uint32_t detail = 0);
    void Begin(Thread& t, Thread::State state, int64_t at, uint32_t label);
    void Running(uint32_t id, int64_t at);
    void Mark(uint32_t track, int64_t at, std::string_view name, std::string text = {});
    void Count(std::string_view name, int64_t at, double value);
    void SetSignal(uint32_t signal, int64_t at, uint64_t value);
    void OnRegisterWrite(const ce::trace::Event& e, int64_t at);
    void OnFileWrite(const ce::trace::Event& e, int64_t at);
    void OnAudio(const ce::trace::Event& e);
    void OnControl(const ce::trace::Event& e, int64_t at);
    void Trim();
    void Compact();
    std::string JsonLocked() const;
    std::string VcdLocked() const;

    const int64_t keep_ns_;
    mutable std::mutex mutex_;
    bool started_ = false;
    std::deque<Item> items_;
    std::vector<Track> tracks_;
    std::map<std::string, uint32_t, std::less<>> board_tracks_, counter_tracks_;
    std::vector<std::string> strings_;
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> interned_;
    std::string scratch_;  // a buffer for names being made
    std::unordered_map<uint32_t, Thread> threads_;
    std::map<std::string, double, std::less<>> last_counts_;
    std::unordered_map<uint64_t, uint32_t> timed_out_;
    size_t text_bytes_ = 0;

    // Device time: each virtual run starts its clock at zero; the recorder lays the runs
    // one after another.
    int64_t offset_ = 0;
    int64_t latest_ = 0;
    int64_t trimmed_at_ = 0;
    size_t compact_tracks_ = 64;
    size_t compact_strings_ = 1024;
    bool turns_ = false;
    uint32_t turn_ = 0;  // the thread that holds the turn

    // The line output's level: the peak of the frames of each 10 ms.
    int64_t level_since_ = -1;
    int level_peak_ = 0;

    // Signals: their present values, and the changes kept (older ones are folded into
    // the values at the start of what is kept).
    std::vector<uint64_t> initial_;
    std::vector<uint64_t> current_;
    std::deque<Change> changes_;
    uint32_t gpio_banks_[4] = {};
    bool gpio_known_[4] = {};
};

}  // namespace devsim::timeline
