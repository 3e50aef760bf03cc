// The timeline recorder: the device trace turned into thread spans, marks, counters and
// signal changes as it comes, and written out as Chrome trace-event JSON and as a VCD.
//
// The listener runs on the thread that made each event, for turn, wait and wake events
// with the kernel lock held: it only collects, under a lock of its own.
#include "timeline/timeline.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ce/battery.h"
#include "sim/board/board_map.h"

namespace devsim::timeline {
namespace {

using ce::trace::Event;
using ce::trace::Kind;

// Keeps a small state machine for each thread and turns its changes into finished spans, next to
// marks, counter values and signal changes. On receives the events under the lock, moves their
// times onto one axis that runs on across clock restarts, and hands them to the helpers, which
// append to items_ or changes_. Names and tracks are stored once and referred to by index, so
// Compact must rewrite the indices together when it drops entries. Trim bounds the memory after an
// event, and the JSON and VCD writers build their text from what is left without changing it.
constexpr int kThreadsPid = 1;
constexpr int kBoardPid = 2;
constexpr int64_t kLevelWindowNs = 10'000'000;  // the line output's level: a sample per 10 ms

// The primary audio codec's register slots in the AC'97 controller's window: register r at
// 2 r.
constexpr uint64_t kCodecSlots = sim::board::kAc97Base + 0x200;
// One past the last slot: the window's 0x100 bytes at two bytes of address per register number
// cover registers 0x00 to 0x7F.
constexpr uint64_t kCodecSlotsEnd = sim::board::kAc97Base + 0x300;
constexpr DWORD kStatusCode = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2;

// The board's signals in the waveform, in the order they are declared.
enum Signal : uint32_t {
    // The value indexes kSignalInfo, initial_ and current_ and also picks the signal's
    // one-character code in the VCD, so the order here and in the table must match.
    kAcSense,
    kPowerGood,
    kGpio26,
    kGpio46,
    kCodecReset,
    kGpio116,
    kExternalPower,
    kAmplifier,
    kSpeakerPath,
    kDmaRun,
    kSerialToPic,
    kSerialFromPic,
    kSuspended,
    // The number of signals, which sizes the table and the value vectors; a new signal goes before
    // it.
    kSignals,
};
// A width of 1 is written to the VCD as a single digit, a larger one as a binary vector with its
// bit range.
struct SignalInfo {
    const char* name;
    int width;
};
constexpr SignalInfo kSignalInfo[kSignals] = {
    {"gpio9_ac_sense", 1},      {"gpio14_power_good", 1},   {"gpio26", 1},
    {"gpio46", 1},              {"gpio113_codec_reset", 1}, {"gpio116", 1},
    {"external_power", 1},      {"amplifier", 1},           {"speaker_path", 1},
    {"dma_run", 32},            {"serial_to_pic_busy", 1},  {"serial_from_pic_busy", 1},
    {"suspended", 1},
};
// Stands for a signal whose level has not been reported yet. The VCD writes it as x, and it
// differs from 0 and 1, so the first report of a one-bit signal counts as a change.
constexpr uint64_t kUnknown = ~uint64_t{0};

// The names of the spans of a thread that runs or waits for its turn, interned first.
constexpr const char* kRunning = "running";
constexpr const char* kReady = "ready: waits for its turn";
// These two numbers are the places the constructor's Intern calls give the texts, after the empty
// text at 0. Compact keeps the three first and in this order, so the constants hold after it too.
constexpr uint32_t kRunningName = 1;
constexpr uint32_t kReadyName = 2;

// The GPIO lines the drivers use, as signals.
struct GpioLine {
    unsigned line;
    Signal signal;
};
constexpr GpioLine kGpioLines[] = {
    {sim::board::kGpioAcSense, kAcSense}, {sim::board::kGpioPowerGood, kPowerGood},
    {sim::board::kGpio26, kGpio26},       {sim::board::kGpio46, kGpio46},
    {sim::board::kGpioCodecReset, kCodecReset}, {sim::board::kGpio116, kGpio116},
};

// Board signals that a model reports by name.
struct NamedSignal {
    std::string_view name;
    Signal signal;
};
// The names are compared whole with the event's name, and a signal that is not listed here is
// dropped.
constexpr NamedSignal kNamedSignals[] = {
    {"external power", kExternalPower},
    {"speaker path", kSpeakerPath},
    {"dma run", kDmaRun},
    {"suspended", kSuspended},
    {"amplifier", kAmplifier},
};

// Marks of these categories go on a track of the board, since their models report them
// at the moment they happen on the board (which may lie before or after the reporting
// thread's present).
struct BoardCategory {
    std::string_view category;
    const char* track;
};
// Several categories may share a track; a mark whose category is missing here goes to the
// reporting thread's track instead.
constexpr BoardCategory kBoardCategories[] = {
    {"dma", "dma controller"},       {"underrun", "dma controller"},
    {"repeat", "dma controller"},    {"pic packet", "microcontroller"},
    {"pic answer", "microcontroller"},
};

// Escapes text for a JSON string. Quotes, backslashes and the common control characters get their
// short forms.
void AppendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
}

// Microseconds with three decimals, from nanoseconds.
void AppendMicros(std::string& out, int64_t ns) {
    char text[40];
    // The sign is written first so that quotient and remainder are both non-negative below, and
    // the digits can be made from '0' upwards.
    if (ns < 0) {
        out += '-';
        ns = -ns;
    }
    char* end = std::to_chars(text, text + sizeof text, ns / 1000).ptr;
    // The three digits are written one by one to keep leading zeros: 2,050 ns gives 2 and fraction
    // 50, thus "2.050". Integer arithmetic keeps the full nanosecond, which a double would lose
    // for long runs.
    const int fraction = static_cast<int>(ns % 1000);
    *end++ = '.';
    *end++ = static_cast<char>('0' + fraction / 100);
    *end++ = static_cast<char>('0' + fraction / 10 % 10);
    *end++ = static_cast<char>('0' + fraction % 10);
    out.append(text, end);
}

std::string Hex(const void* data, size_t size, size_t most) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Three characters a byte, with room for the " ..." that marks a text cut at `most` bytes.
    text.reserve(3 * std::min(size, most) + 4);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size && i < most; ++i) {
        if (i) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    if (size > most) text += " ...";
    return text;
}

// "GaugePollThread (CellWatch.so)" for the label "CellWatch.so:GaugePollThread".
std::string TrackName(const std::string& label) {
    const size_t colon = label.find(':');
    // A label is turned round only when ".so" stands before the first colon. Without ".so" find
    // returns npos, which is larger than the colon's place, so the label stays as it is.
    if (colon == std::string::npos || label.find(".so") > colon) return label;
    return label.substr(colon + 1) + " (" + label.substr(0, colon) + ")";
}

// "250 ms", "2.5 us": to a tenth of the unit, so that the waits of a real-time run (whose
// time-outs come a little short of what was asked) read as what they asked for.
std::string Duration(uint64_t ns) {
    char text[32];
    // Rounding to tenths happens before the print: 249,960,000 ns is 2499.6 tenths of a
    // millisecond, rounds to 2500 and prints as "250 ms". Below one millisecond the same is done
    // in microseconds.
    if (ns >= 1'000'000)
        std::snprintf(text, sizeof text, "%g ms", std::round(static_cast<double>(ns) / 1e5) / 10);
    else
        std::snprintf(text, sizeof text, "%g us", std::round(static_cast<double>(ns) / 1e2) / 10);
    return text;
}

// A battery log line's fields, when `data` is one: "HH:MM:SS" and 22 numbers.
bool LogLineFields(std::string_view line, std::vector<long>* fields) {
    // Checks the two colons of the time and the comma at index 8 before any field is parsed, so
    // that most other writes are turned away cheaply. The length test makes these indices valid.
    if (line.size() < 10 || line[2] != ':' || line[5] != ':' || line[8] != ',') return false;
    fields->clear();
    size_t pos = 9;
    // The bound includes line.size(), so a trailing comma yields one more empty field, which
    // strtol reads as 0 and which counts towards the 22. Base 0 also accepts hexadecimal fields
    // with 0x.
    while (pos <= line.size()) {
        size_t end = line.find(',', pos);
        if (end == std::string_view::npos) end = line.size();
        const std::string field(line.substr(pos, end - pos));
        char* stop = nullptr;
        fields->push_back(std::strtol(field.c_str(), &stop, 0));
        pos = end + 1;
    }
    return fields->size() == 22;
}

}  // namespace

Recorder::Recorder(ce::clock::Nanos keep)
    : keep_ns_(keep.count()), initial_(kSignals, kUnknown), current_(kSignals, kUnknown) {
    // The serial line is quiet and the device awake until the trace says otherwise.
    for (const Signal s : {kSerialToPic, kSerialFromPic, kSuspended}) initial_[s] = current_[s] = 0;
    // The order fixes the indices: the empty text is 0, which means no detail, and the next two
    // are kRunningName and kReadyName.
    for (const char* text : {"", kRunning, kReady}) Intern(text);
}

Recorder::~Recorder() {
    Stop();
}

void Recorder::Start() {
    {
        // The lock covers just the flag and is released before the listener is installed, because
        // On takes the same lock for the events that follow.
        std::lock_guard guard(mutex_);
        started_ = true;
    }
    // Register reads say nothing the timeline shows.
    ce::trace::KindSet kinds = ce::trace::AllKinds();
    kinds.reset(static_cast<size_t>(Kind::kRegisterRead));
    ce::trace::SetListener([this](const Event& e) { On(e); }, kinds);
    ce::trace::AnnounceThreads();
}

void Recorder::Stop() {
    {
        std::lock_guard guard(mutex_);
        // A second Stop, such as the destructor's after an explicit one, returns here and leaves
        // alone a listener that someone else may have installed since.
        if (!started_) return;
        started_ = false;
    }
    // Done without the lock, so that a listener call still waiting for it can finish.
    ce::trace::SetListener(nullptr);
}

// Returns the index of a text in strings_, adding it on first use. The index stays valid until
// Compact renumbers the strings, so an index kept outside items_ and the thread labels has to be
// dropped there.
uint32_t Recorder::Intern(std::string_view text) {
    auto it = interned_.find(text);
    if (it != interned_.end()) return it->second;
    const auto id = static_cast<uint32_t>(strings_.size());
    strings_.emplace_back(text);
    interned_.emplace(std::string(text), id);
    return id;
}

// The span name of a wait: "WaitForSingleObject: mutex "ACLINK_CONTROL" held by ...",
// "Sleep of 250 ms". A thread mostly waits as it did the time before, so the last one is
// kept with what it was made of.
uint32_t Recorder::WaitLabel(Thread& t, const Event& e) {
    // A holder equal to the waiting thread itself is treated as no holder. The time-out takes part
    // in the comparison just for waits without a text, since the label shows it for those alone;
    // otherwise a changed time-out would rebuild the same label.
    const uint64_t holder = e.a != e.thread_id ? e.a : 0;
    const uint64_t timeout = e.text.empty() ? e.b : 0;
    // Index 0 is the empty text and so doubles as "no label kept", which is how Compact makes this
    // test fail after it has renumbered the strings.
    if (t.wait_label != 0 && t.wait_call == e.name && t.wait_on == e.text &&
        t.wait_holder == holder && t.wait_timeout == timeout)
        return t.wait_label;
    std::string& label = scratch_;
    label.assign(e.name);
    if (!e.text.empty()) {
        label.append(": ").append(e.text);
        if (holder != 0) label.append(" held by ").append(ThreadLabel(static_cast<uint32_t>(holder)));
    } else if (e.b != ce::trace::kNoTimeout && (e.name == "Sleep" || e.name == "a timer spin")) {
        label.append(" of ").append(Duration(e.b));
    }
    t.wait_label = Intern(label);
    t.wait_call.assign(e.name);
    t.wait_on.assign(e.text);
    t.wait_holder = holder;
    t.wait_timeout = timeout;
    return t.wait_label;
}

// "interrupt 34 raised", in the buffer kept for names.
std::string_view Recorder::Numbered(std::string_view before, uint64_t number, std::string_view after) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    // The result is a view into scratch_, valid until the next name is built there. The callers
    // pass it straight to Mark, which interns it.
    scratch_.assign(before);
    if (!before.empty() && before.back() != ' ') scratch_ += ' ';
    scratch_.append(digits, end).append(after);
    return scratch_;
}

uint32_t Recorder::BoardTrack(std::string_view name) {
    auto it = board_tracks_.find(name);
    if (it != board_tracks_.end()) return it->second;
    const auto index = static_cast<uint32_t>(tracks_.size());
    // Track numbers of the board start at 1, because a tid of 0 marks a counter track in
    // JsonLocked.
    tracks_.push_back({kBoardPid, board_tracks_.size() + 1, std::string(name)});
    board_tracks_.emplace(std::string(name), index);
    return index;
}

uint32_t Recorder::CounterTrack(std::string_view name) {
    auto it = counter_tracks_.find(name);
    if (it != counter_tracks_.end()) return it->second;
    const auto index = static_cast<uint32_t>(tracks_.size());
    // The tid of 0 keeps counters out of the thread name records. The track still exists so that
    // the counter's items are sorted and clipped by themselves.
    tracks_.push_back({kThreadsPid, 0, std::string(name)});
    counter_tracks_.emplace(std::string(name), index);
    return index;
}

Recorder::Thread& Recorder::ThreadOf(uint32_t id) {
    auto it = threads_.find(id);
    if (it != threads_.end()) return it->second;
    // An event may mention a thread before its name has been announced, so it starts as "thread 7"
    // or the like, and a later name event replaces both copies of the name.
    Thread& t = threads_[id];
    t.track = static_cast<uint32_t>(tracks_.size());
    t.name = "thread " + std::to_string(id);
    tracks_.push_back({kThreadsPid, id, t.name});
    return t;
}

std::string Recorder::ThreadLabel(uint32_t id) {
    return ThreadOf(id).name;
}

void Recorder::Add(Item item) {
    // Counts heap memory alone: a capacity of up to 15 is taken as text held inside the string
    // object, which sizeof(Item) covers already. Trim subtracts by the same rule, so the two must
    // be changed together.
    text_bytes_ += item.text.capacity() > 15 ? item.text.capacity() : 0;
    items_.push_back(std::move(item));
}

// "timed out after 250 ms", interned once for each time-out.
uint32_t Recorder::TimedOut(uint64_t timeout_ns) {
    auto it = timed_out_.find(timeout_ns);
    if (it != timed_out_.end()) return it->second;
    // A wait without a time-out that the clock still ended has no length to name, so it gets a
    // text of its own.
    const uint32_t id = Intern(timeout_ns == ce::trace::kNoTimeout
                                   ? std::string("woken by the clock")
                                   : "timed out after " + Duration(timeout_ns));
    timed_out_.emplace(timeout_ns, id);
    return id;
}

// "woken by GaugePollThread (CellWatch.so)", interned once for each thread and name.
uint32_t Recorder::WokenBy(uint32_t waker) {
    Thread& t = ThreadOf(waker);
    // The name is compared as well as the index, because a thread can be named after it has
    // already woken another one. Compact resets the index to 0 to force a new text.
    if (t.woken_by == 0 || t.woken_by_name != t.name) {
        t.woken_by = Intern("woken by " + t.name);
        t.woken_by_name = t.name;
    }
    return t.woken_by;
}

void Recorder::EndSpan(Thread& t, int64_t at, uint32_t detail) {
    using State = Thread::State;
    // In these two states no span is open. A thread that has ended, or that a new clock run has
    // reset, therefore adds nothing until it is seen again.
    if (t.state == State::kUnknown || t.state == State::kEnded) return;
    uint32_t name = t.label;
    if (t.state == State::kRunning) name = kRunningName;
    if (t.state == State::kReady) name = kReadyName;
    // The length is held at 0 or more, since a negative one would mark the item as an instant or a
    // counter (-1 and -2). The caller must follow with a new state, or the same span would be
    // added twice.
    Add({t.since, std::max<int64_t>(0, at - t.since), t.track, name, detail, 0, {}});
}

// Overwrites the state without recording what was open, so EndSpan has to come first when a span
// is to be kept.
void Recorder::Begin(Thread& t, Thread::State state, int64_t at, uint32_t label) {
    t.state = state;
    t.since = at;
    t.label = label;
}

// A thread that acts runs, whatever the recorder last knew of it.
void Recorder::Running(uint32_t id, int64_t at) {
    Thread& t = ThreadOf(id);
    // A thread already running keeps its span, so a burst of register writes does not cut it into
    // pieces.
    if (t.state == Thread::State::kRunning) return;
    EndSpan(t, at);
    Begin(t, Thread::State::kRunning, at, 0);
}

void Recorder::Mark(uint32_t track, int64_t at, std::string_view name, std::string text) {
    // A duration of -1 makes the item an instant. The name is interned because it repeats, while
    // the text is kept in the item itself.
    Add({at, -1, track, Intern(name), 0, 0, std::move(text)});
}

void Recorder::Count(std::string_view name, int64_t at, double value) {
    auto last = last_counts_.find(name);
    if (last != last_counts_.end()) {
        // A repeated value adds no item: the counter's last value holds until it changes. A
        // battery polled again and again at 80 percent costs one entry.
        if (last->second == value) return;
        last->second = value;
    } else {
        last_counts_.emplace(std::string(name), value);
    }
    // A duration of -2 makes the item a counter sample, whose number is in `value`.
    Add({at, -2, CounterTrack(name), Intern(name), 0, value, {}});
}

void Recorder::SetSignal(uint32_t signal, int64_t at, uint64_t value) {
    // Compared with the value reported last, in the order of the reports and not of their times;
    // VcdLocked sorts the changes by time when it writes them.
    if (current_[signal] == value) return;
    current_[signal] = value;
    changes_.push_back({at, signal, value});
}

void Recorder::On(const Event& e) {
    std::lock_guard guard(mutex_);
    if (e.kind == Kind::kClockStart) {
        // A new virtual run: what was open ends where the last run ended, and the new run's
        // time follows it.
        for (auto& [id, t] : threads_) {
            // The new run's clock starts over, so a span left open could not be closed with its
            // times. Threads that have ended stay ended; the others become unknown until an event
            // shows what they do.
            EndSpan(t, latest_);
            if (t.state != Thread::State::kEnded) t.state = Thread::State::kUnknown;
        }
        // If the first run ended at 5 s, an event at 2 s of the next one lands at 7 s.
        offset_ = latest_;
        // Whether this run hands out turns decides if a woken thread becomes ready or running
        // below. No thread holds the turn yet.
        turns_ = e.a != 0;
        turn_ = 0;
        return;
    }
    // `now` is the reporting thread's time and `at` the moment on the board, which a model may
    // report early or late. Thread spans use `now`, and just `now` moves latest_ on.
    const int64_t now = offset_ + e.time_ns;
    const int64_t at = offset_ + e.at_ns;
    latest_ = std::max(latest_, now);
    using State = Thread::State;
    switch (e.kind) {
        case Kind::kThreadName: {
            Thread& t = ThreadOf(static_cast<uint32_t>(e.a));
            if (!e.text.empty()) {
                t.name = TrackName(std::string(e.text));
                // The track holds its own copy of the name, and that copy is the one the JSON
                // shows.
                tracks_[t.track].name = t.name;
            }
            // A thread CreateThread registered waits for its first turn.
            if (t.state == State::kUnknown && turns_ && e.a != e.thread_id)
                Begin(t, State::kReady, now, 0);
            break;
        }
        case Kind::kThreadEnd: {
            Thread& t = ThreadOf(static_cast<uint32_t>(e.a));
            EndSpan(t, now);
            t.state = State::kEnded;
            break;
        }
        case Kind::kTurn: {
            const auto next = static_cast<uint32_t>(e.detail);
            if (turn_ != 0 && turn_ != next) {
                Thread& previous = ThreadOf(turn_);
                // The thread that loses the turn becomes ready only if it was running. One that
                // gave the turn up by waiting keeps its wait span open.
                if (previous.state == State::kRunning) {
                    EndSpan(previous, now);
                    Begin(previous, State::kReady, now, 0);
                }
            }
            turn_ = next;
            Running(next, now);
            break;
        }
        case Kind::kWaitBegin: {
            Thread& t = ThreadOf(e.thread_id);
            // A thread that begins a wait must have been running, even if the recorder last saw it
            // ready or not at all. The earlier span is closed here and a running span of no length
            // stands between it and the wait.
            if (t.state != State::kRunning) {
                EndSpan(t, now);
                Begin(t, State::kRunning, now, 0);
            }
            EndSpan(t, now);
            Begin(t, State::kWaiting, now, WaitLabel(t, e));
            // Kept for the wake, whose event tells that the wait timed out but not after how long.
            t.timeout_ns = e.b;
            break;
        }
        case Kind::kWake: {
            Thread& t = ThreadOf(static_cast<uint32_t>(e.a));
            // A wake for a thread that is not known to wait changes nothing. Otherwise e.b tells a
            // time-out from a wake by the reporting thread, and that becomes the span's detail.
            if (t.state == State::kWaiting) {
                EndSpan(t, now, e.b != 0 ? TimedOut(t.timeout_ns) : WokenBy(e.thread_id));
                // With turns, being woken is not yet running: the thread is ready until a turn
                // event names it.
                Begin(t, turns_ ? State::kReady : State::kRunning, now, 0);
            }
            break;
        }
        case Kind::kInterrupt:
            Running(e.thread_id, now);
            Mark(ThreadOf(e.thread_id).track, now, Numbered("interrupt ", e.a, " raised"));
            break;
        case Kind::kInterruptDone:
            Running(e.thread_id, now);
            Mark(ThreadOf(e.thread_id).track, now, Numbered("interrupt ", e.a, " done"));
            break;
        case Kind::kRegisterWrite:
            OnRegisterWrite(e, now);
            break;
        case Kind::kRegistryWrite:
            Running(e.thread_id, now);
            Mark(ThreadOf(e.thread_id).track, now, "registry value written", std::string(e.text));
            break;
        case Kind::kFileWrite:
            OnFileWrite(e, now);
            break;
        case Kind::kAudioFrames:
            OnAudio(e);
            break;
        case Kind::kSerialBytes: {
            const bool to_pic = e.a == 0;
            Mark(BoardTrack("microcontroller"), at,
                 to_pic ? "bytes to the microcontroller" : "bytes from the microcontroller",
                 Hex(e.bytes, e.size, 32));
            // Both edges are known from the one event: the line is busy from `at` to the end in
            // e.detail. That end is a time of the current run, so it needs the offset as well.
            const Signal busy = to_pic ? kSerialToPic : kSerialFromPic;
            SetSignal(busy, at, 1);
            SetSignal(busy, offset_ + static_cast<int64_t>(e.detail), 0);
            break;
        }
        case Kind::kMark: {
            uint32_t track = 0;
            bool board = false;
            for (const BoardCategory& c : kBoardCategories) {
                if (c.category != e.name) continue;
                track = BoardTrack(c.track);
                board = true;
            }
            if (!board) {
                Running(e.thread_id, now);
                track = ThreadOf(e.thread_id).track;
            }
            Mark(track, board ? at : now, e.name, std::string(e.text));
            break;
        }
        case Kind::kSignal: {
            if (e.name.size() == 5 && e.name.substr(0, 4) == "gpio") {
                const unsigned bank = static_cast<unsigned>(e.name[4] - '0');
                // A character below '0' wraps to a large unsigned number, so this one test refuses
                // both sides of 0 to 3. The break leaves the switch and Trim still runs.
                if (bank >= 4) break;
                const auto level = static_cast<uint32_t>(e.a);
                for (const GpioLine& g : kGpioLines)
                    if (g.line / 32 == bank) SetSignal(g.signal, at, (level >> (g.line % 32)) & 1);
                gpio_banks_[bank] = level;
                gpio_known_[bank] = true;
                break;
            }
            for (const NamedSignal& s : kNamedSignals) {
                if (s.name != e.name) continue;
                // Tested before SetSignal updates the value, so that a mark appears only for a
                // real change.
                if (current_[s.signal] != e.a)
                    Mark(BoardTrack("board signals"), at, Numbered(e.name, e.a, ""));
                SetSignal(s.signal, at, e.a);
            }
            break;
        }
        case Kind::kCounter: {
            double value = 0;
            // The event carries the double's bits in its integer field; memcpy takes them back
            // without converting the number.
            std::memcpy(&value, &e.a, sizeof value);
            Count(e.name, now, value);
            break;
        }
        case Kind::kControl:
            OnControl(e, now);
            break;
        default:
            break;
    }
    Trim();
}

void Recorder::OnRegisterWrite(const Event& e, int64_t at) {
    const uint64_t address = e.a;
    const auto value = static_cast<uint32_t>(e.b);
    if (address >= kCodecSlots && address < kCodecSlotsEnd) {
        Running(e.thread_id, at);
        char text[64];
        // Slots lie two bytes of address per register number, so an offset of 0x04 is register
        // 0x02. The low 16 bits are shown.
        std::snprintf(text, sizeof text, "register 0x%02X = 0x%04X",
                      static_cast<unsigned>((address - kCodecSlots) / 2), value & 0xFFFF);
        Mark(ThreadOf(e.thread_id).track, at, "codec register write", text);
    } else if (address == sim::board::kBoardRegsA0) {
        Running(e.thread_id, at);
        const bool amplifier = (value & sim::board::kAmplifierBit) != 0;
        // The register holds other bits too, so writes that leave this bit alone make no mark. The
        // first write makes one either way, because the signal is still unknown.
        if (current_[kAmplifier] != (amplifier ? 1u : 0u)) {
            char text[64];
            std::snprintf(text, sizeof text, "board register 0x100000A0 = 0x%08X", value);
            Mark(ThreadOf(e.thread_id).track, at, amplifier ? "amplifier on" : "amplifier off",
                 text);
        }
        SetSignal(kAmplifier, at, amplifier ? 1 : 0);
    }
}

void Recorder::OnFileWrite(const Event& e, int64_t at) {
    Running(e.thread_id, at);
    const uint32_t track = ThreadOf(e.thread_id).track;
    // An event without bytes gives an empty view whatever its size says; it is then recorded as a
    // plain file write.
    const std::string_view data(static_cast<const char*>(e.bytes), e.bytes ? e.size : 0);
    std::string_view line = data;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::vector<long> fields;
    // A write of several lines is not taken apart: it is recorded as one file write with its size.
    if (line.find('\n') == std::string_view::npos && LogLineFields(line, &fields)) {
        Mark(track, at, "battery log line", std::string(line));
        // After the time: ..., 11 ACLineStatus, 12 BatteryFlag, 13 percent, 14 voltage,
        // 15 current (the fields are counted from the one after the time).
        Count("battery percent", at, static_cast<double>(fields[11]));
        Count("battery voltage (mV)", at, static_cast<double>(fields[12]));
        Count("battery current (mA)", at, static_cast<double>(fields[13]));
        return;
    }
    Mark(track, at, "file write",
         std::to_string(e.a) + " bytes to " + std::string(e.name.empty() ? "a file" : e.name));
}

void Recorder::OnAudio(const Event& e) {
    if (e.name != "line output" || !e.bytes) return;
    const int64_t at = offset_ + e.at_ns;
    const auto* samples = static_cast<const int16_t*>(e.bytes);
    const size_t count = e.size / sizeof(int16_t);
    for (size_t i = 0; i < count; ++i) {
        // The sample is widened to int before the sign is turned, because -32768 has no positive
        // counterpart in 16 bits.
        const int sample = samples[i] < 0 ? -int{samples[i]} : int{samples[i]};
        level_peak_ = std::max(level_peak_, sample);
    }
    // Starts the first window, or moves its start back when a block is stamped earlier than the
    // window.
    if (level_since_ < 0 || at < level_since_) level_since_ = at;
    // The peak gathers until a block starts 10 ms or more after the window did. With blocks at 0,
    // 5 and 10 ms the third closes the window, and its samples count towards the level stamped at
    // 0 ms.
    if (at - level_since_ < kLevelWindowNs) return;
    // A peak of 32768 would give slightly more than 1, hence the limit.
    Count("line output level", level_since_, std::min(1.0, level_peak_ / 32767.0));
    level_since_ = at;
    level_peak_ = 0;
}

void Recorder::OnControl(const Event& e, int64_t at) {
    // The size is tested before the copy below, which reads a whole status structure from the
    // event's bytes.
    if (e.name != "BAT1:" || e.a != kStatusCode || e.b == 0 ||
        e.size < sizeof(SYSTEM_POWER_STATUS_EX2))
        return;
    SYSTEM_POWER_STATUS_EX2 status{};
    std::memcpy(&status, e.bytes, sizeof status);
    // A status without a usable battery flag is left out, so that its figures do not appear as
    // sudden jumps in the counters.
    if (status.BatteryFlag == 0 || status.BatteryFlag == BATTERY_FLAG_UNKNOWN) return;
    Count("battery percent", at, status.BatteryLifePercent);
    Count("battery voltage (mV)", at, static_cast<double>(status.BatteryVoltage));
    // The cast to LONG restores the sign before the value becomes a double; a negative current
    // would otherwise show as a huge positive one.
    Count("battery current (mA)", at, static_cast<double>(static_cast<LONG>(status.BatteryCurrent)));
}

// The flight recorder lets go of what lies before its stretch of device time.
void Recorder::Trim() {
    // Every sixteenth of the stretch: what the recorder holds stays within 1/16 of it.
    if (keep_ns_ <= 0 || latest_ - trimmed_at_ < keep_ns_ / 16) return;
    trimmed_at_ = latest_;
    const int64_t start = latest_ - keep_ns_;
    while (!items_.empty()) {
        const Item& front = items_.front();
        // A span is judged by its end, so one that reaches into the stretch stays and is clipped
        // when written. The loop stops at the first item to keep; older ones behind it wait for a
        // later trim, and JsonLocked leaves them out.
        if (front.ts + std::max<int64_t>(front.dur, 0) >= start) break;
        text_bytes_ -= front.text.capacity() > 15 ? front.text.capacity() : 0;
        items_.pop_front();
    }
    while (!changes_.empty() && changes_.front().ts < start) {
        // The dropped change becomes the signal's value at the start of the stretch; without this
        // the VCD would open with a level that no longer held.
        initial_[changes_.front().signal] = changes_.front().value;
        changes_.pop_front();
    }
    // Compacting walks everything, so it waits until the tables have about doubled: with 10 tracks
    // left the next one comes after 84.
    if (tracks_.size() > compact_tracks_ || strings_.size() > compact_strings_) {
        Compact();
        compact_tracks_ = 2 * tracks_.size() + 64;
        compact_strings_ = 2 * strings_.size() + 1024;
    }
}

// Lets go of the tracks of threads that ended before the stretch kept, and of the names no
// item or thread uses any more: a run that starts thread after thread (seed after seed)
// holds no more than one that does not.
void Recorder::Compact() {
    constexpr uint32_t kGone = ~uint32_t{0};
    std::vector<bool> used(tracks_.size(), false);
    // A track stays if an item lies on it, if its thread has not ended, or if it is a board or
    // counter track, whose indices are held in the maps by name.
    for (const Item& item : items_) used[item.track] = true;
    for (const auto& [id, t] : threads_)
        if (t.state != Thread::State::kEnded) used[t.track] = true;
    for (const auto& [name, track] : board_tracks_) used[track] = true;
    for (const auto& [name, track] : counter_tracks_) used[track] = true;
    std::vector<uint32_t> track_to(tracks_.size(), kGone);
    std::vector<Track> tracks;
    for (size_t i = 0; i < tracks_.size(); ++i) {
        if (!used[i]) continue;
        track_to[i] = static_cast<uint32_t>(tracks.size());
        tracks.push_back(std::move(tracks_[i]));
    }
    tracks_ = std::move(tracks);
    for (auto it = threads_.begin(); it != threads_.end();) {
        // The thread's entry goes with its track, because a kept entry would point nowhere. If the
        // id turns up again, ThreadOf makes both anew.
        if (track_to[it->second.track] == kGone) {
            it = threads_.erase(it);
            continue;
        }
        it->second.track = track_to[it->second.track];
        ++it;
    }
    for (auto& [name, track] : board_tracks_) track = track_to[track];
    for (auto& [name, track] : counter_tracks_) track = track_to[track];

    std::vector<uint32_t> string_to(strings_.size(), kGone);
    std::vector<std::string> strings;
    // Gives a string its new index on first use and rewrites the caller's index in place. Passing
    // each held index through it once is what keeps the names right; a second pass would map an
    // index that is already new.
    const auto keep = [&](uint32_t& id) {
        if (string_to[id] == kGone) {
            string_to[id] = static_cast<uint32_t>(strings.size());
            strings.push_back(strings_[id]);
        }
        id = string_to[id];
    };
    // Done before the items so that these three get 0, 1 and 2 again.
    for (uint32_t fixed : {0u, kRunningName, kReadyName}) keep(fixed);
    for (Item& item : items_) {
        item.track = track_to[item.track];
        keep(item.name);
        keep(item.detail);
    }
    for (auto& [id, t] : threads_) {
        keep(t.label);
        t.woken_by = 0;  // made again when next needed
        t.wait_label = 0;
    }
    strings_ = std::move(strings);
    // The lookups hold old indices, so this one is rebuilt from the kept strings, and timed_out_
    // is emptied to fill again on demand.
    interned_.clear();
    for (size_t i = 0; i < strings_.size(); ++i) interned_.emplace(strings_[i], static_cast<uint32_t>(i));
    timed_out_.clear();
}

std::string Recorder::JsonLocked() const {
    // Trimming runs behind by up to a sixteenth of the stretch, so the exact start is worked out
    // again here and older items are clipped or skipped below.
    const int64_t start = keep_ns_ > 0 ? std::max<int64_t>(0, latest_ - keep_ns_) : 0;
    // Each track's items in time order, the spans still open ended at the latest moment.
    std::vector<std::vector<const Item*>> by_track(tracks_.size());
    for (const Item& item : items_) by_track[item.track].push_back(&item);
    // Spans still open exist only as thread state, so temporary items are made for them and the
    // recorder stays unchanged. Pointers to them are taken once the vector is complete, as growth
    // would move them.
    std::vector<Item> open;
    open.reserve(threads_.size());
    for (const auto& [id, t] : threads_) {
        using State = Thread::State;
        if (t.state == State::kUnknown || t.state == State::kEnded) continue;
        uint32_t name = t.label;
        if (t.state == State::kRunning) name = kRunningName;
        if (t.state == State::kReady) name = kReadyName;
        open.push_back({t.since, std::max<int64_t>(0, latest_ - t.since), t.track, name, 0, 0, {}});
    }
    for (const Item& item : open) by_track[item.track].push_back(&item);

    std::string out;
    out.reserve(items_.size() * 96 + 4096);
    out += "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"clock\":\"device time\",";
    out += "\"from_us\":";
    AppendMicros(out, start);
    out += ",\"to_us\":";
    AppendMicros(out, latest_);
    out += "},\"traceEvents\":[\n";
    bool first = true;
    // Puts the comma before each record but the first, since JSON allows none after the last.
    const auto begin = [&] {
        if (!first) out += ",\n";
        first = false;
    };
    begin();
    out += "{\"ph\":\"M\",\"pid\":1,\"name\":\"process_name\",\"args\":{\"name\":\"handheld: threads\"}}";
    begin();
    out += "{\"ph\":\"M\",\"pid\":2,\"name\":\"process_name\",\"args\":{\"name\":\"handheld: board\"}}";
    for (size_t i = 0; i < tracks_.size(); ++i) {
        const Track& track = tracks_[i];
        if (track.tid == 0) continue;  // a counter
        begin();
        out += "{\"ph\":\"M\",\"pid\":" + std::to_string(track.pid) +
               ",\"tid\":" + std::to_string(track.tid) +
               ",\"name\":\"thread_name\",\"args\":{\"name\":\"";
        AppendEscaped(out, track.name);
        out += "\"}}";
        begin();
        out += "{\"ph\":\"M\",\"pid\":" + std::to_string(track.pid) +
               ",\"tid\":" + std::to_string(track.tid) +
               ",\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":" + std::to_string(i) +
               "}}";
    }
    // Each track's ",pid:P,tid:T,ts:" once.
    std::vector<std::string> track_key(tracks_.size());
    for (size_t i = 0; i < tracks_.size(); ++i)
        track_key[i] = ",\"pid\":" + std::to_string(tracks_[i].pid) +
                       ",\"tid\":" + std::to_string(tracks_[i].tid) + ",\"ts\":";
    for (size_t i = 0; i < tracks_.size(); ++i) {
        auto& items = by_track[i];
        // Items come in the order they were added, and a span is added when it ends, after marks
        // made during it. The sort is stable, so items of the same time keep their order.
        std::stable_sort(items.begin(), items.end(),
                         [](const Item* a, const Item* b) { return a->ts < b->ts; });
        int64_t last = start;
        for (const Item* item : items) {
            int64_t ts = item->ts;
            int64_t dur = item->dur;
            // With the stretch starting at 100, a span from 90 to 120 is written from 100 with
            // length 30 - 10 = 20. Instants and counters before the start are dropped, as they
            // have no length to clip.
            if (dur >= 0 && ts < start) {  // a span that began before the stretch kept
                dur -= start - ts;
                ts = start;
                if (dur < 0) continue;
            } else if (ts < start) {
                continue;
            }
            // A track's times never go back, also where a model reported a moment late.
            ts = std::max(ts, last);
            // Moving the start forward must not move the end: a span at 50 with length 30, pushed
            // to 60, keeps its end at 80 and gets length 20. If the end has already passed, the
            // length is 0.
            if (dur >= 0) dur = std::max<int64_t>(0, std::min(dur, item->ts + item->dur - ts));
            last = ts;
            begin();
            const std::string& name = strings_[item->name];
            const std::string& detail = strings_[item->detail];
            // The test reads the item's own duration, in which -2 still tells a counter from an
            // instant. A counter is named by its record and takes no tid.
            if (item->dur == -2) {
                out += "{\"ph\":\"C\",\"pid\":1,\"name\":\"";
                AppendEscaped(out, name);
                out += "\",\"ts\":";
                AppendMicros(out, ts);
                char value[40];
                std::snprintf(value, sizeof value, "%.6g", item->value);
                out += ",\"args\":{\"value\":";
                out += value;
                out += "}}";
                continue;
            }
            // "X" is a complete span with its duration, "i" an instant whose scope "t" limits it
            // to its thread's track.
            out += item->dur >= 0 ? "{\"ph\":\"X\"" : "{\"ph\":\"i\",\"s\":\"t\"";
            out += track_key[i];
            AppendMicros(out, ts);
            if (dur >= 0) {
                out += ",\"dur\":";
                AppendMicros(out, dur);
            }
            out += ",\"name\":\"";
            AppendEscaped(out, name.empty() ? item->text : name);
            out += "\"";
            // The text goes into "what" unless it already served as the name; "end" tells how a
            // wait was ended.
            if (!detail.empty() || (!item->text.empty() && !name.empty())) {
                out += ",\"args\":{";
                if (!detail.empty()) {
                    out += "\"end\":\"";
                    AppendEscaped(out, detail);
                    out += "\"";
                }
                if (!item->text.empty() && !name.empty()) {
                    if (!detail.empty()) out += ",";
                    out += "\"what\":\"";
                    AppendEscaped(out, item->text);
                    out += "\"";
                }
                out += "}";
            }
            out += "}";
        }
    }
    out += "\n]}\n";
    return out;
}

std::string Recorder::VcdLocked() const {
    const int64_t start = keep_ns_ > 0 ? std::max<int64_t>(0, latest_ - keep_ns_) : 0;
    std::string out;
    out += "$comment the handheld's board signals, device time from ";
    AppendMicros(out, start);
    out += " us $end\n$version devsim $end\n$timescale 1 ns $end\n$scope module handheld $end\n";
    // Codes run from '!' in the order of the enum, one printable character each, which is enough
    // for the 13 signals here.
    const auto code = [](uint32_t signal) { return std::string(1, static_cast<char>('!' + signal)); };
    for (uint32_t s = 0; s < kSignals; ++s) {
        const SignalInfo& info = kSignalInfo[s];
        out += "$var wire " + std::to_string(info.width) + " " + code(s) + " " + info.name;
        if (info.width > 1) out += " [" + std::to_string(info.width - 1) + ":0]";
        out += " $end\n";
    }
    out += "$upscope $end\n$enddefinitions $end\n";
    const auto value = [&](uint32_t s, uint64_t v) {
        std::string text;
        if (kSignalInfo[s].width == 1) {
            // A one-bit value is written directly before the code, while a vector needs "b" and a
            // space: the value 5 of dma_run becomes "b101 *".
            text = v == kUnknown ? "x" : (v ? "1" : "0");
        } else if (v == kUnknown) {
            text = "bx ";
        } else {
            // The bits from the highest one set (a vector's value needs no leading zeros).
            int bit = kSignalInfo[s].width - 1;
            while (bit > 0 && ((v >> bit) & 1) == 0) --bit;
            text = "b";
            for (; bit >= 0; --bit) text += ((v >> bit) & 1) ? '1' : '0';
            text += ' ';
        }
        return text + code(s) + "\n";
    };
    out += "#" + std::to_string(start) + "\n$dumpvars\n";
    // These are the levels at the start of the stretch, gathered by Trim from the changes it
    // dropped.
    for (uint32_t s = 0; s < kSignals; ++s) out += value(s, initial_[s]);
    out += "$end\n";
    std::vector<Change> changes(changes_.begin(), changes_.end());
    // VCD times must not go back, but a model may report a moment late or a serial line's end
    // ahead of time. The stable sort keeps changes at the same time in the order they were
    // reported, so the last one stands.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.ts < b.ts; });
    int64_t written = start;
    for (const Change& c : changes) {
        // A change older than the stretch that Trim has not dropped yet is written at its start,
        // where it still overrides the dumped value.
        const int64_t ts = std::max(c.ts, start);
        if (ts != written) {
            out += "#" + std::to_string(ts) + "\n";
            written = ts;
        }
        out += value(c.signal, c.value);
    }
    // A closing time stamp makes the waveform last until the latest event, even when no signal
    // changed near the end.
    if (latest_ > written) out += "#" + std::to_string(latest_) + "\n";
    return out;
}

std::string Recorder::Json() const {
    std::lock_guard guard(mutex_);
    return JsonLocked();
}

std::string Recorder::Vcd() const {
    std::lock_guard guard(mutex_);
    return VcdLocked();
}

namespace {
bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed here and not by the destructor, so that a failure to flush the last bytes, as on a
    // full disk, shows in the test below.
    if (out) out.close();
    if (!out) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
}  // namespace

bool Recorder::WriteJson(const std::string& path, std::string* error) const {
    // Json returns with the lock released, so the threads being recorded are not held up while the
    // file is written.
    return WriteFile(path, Json(), error);
}

bool Recorder::WriteVcd(const std::string& path, std::string* error) const {
    return WriteFile(path, Vcd(), error);
}

size_t Recorder::Items() const {
    std::lock_guard guard(mutex_);
    return items_.size();
}

size_t Recorder::SignalChanges() const {
    std::lock_guard guard(mutex_);
    return changes_.size();
}

size_t Recorder::Bytes() const {
    std::lock_guard guard(mutex_);
    // An estimate, not a count of allocations. The names are doubled because an interned text is
    // stored in strings_ and again as the key of its lookup; the 32 allows for the map's own share
    // of a thread's entry.
    size_t names = 0;
    for (const std::string& text : strings_) names += sizeof text + text.size();
    for (const Track& track : tracks_) names += sizeof track + track.name.size();
    return items_.size() * sizeof(Item) + text_bytes_ + changes_.size() * sizeof(Change) +
           names * 2 + threads_.size() * (sizeof(Thread) + 32);
}

int64_t Recorder::LatestNs() const {
    std::lock_guard guard(mutex_);
    return latest_;
}

}  // namespace devsim::timeline
