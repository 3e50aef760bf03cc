// The device trace: what a virtual run did, as a stream of events on one device-time axis
// (turns handed from thread to thread, register accesses, interrupts, registry writes,
// file writes, audio frames). A running hash of the stream tells whether two runs of one
// seed did the same thing, a digest per event says where they first parted, and a
// listener sees every event as it comes.
//
// The timeline of a run (devsim's --timeline) is built by a listener from the same stream,
// with kinds of its own besides (thread names, waits and wakes, marks, signals,
// counters): those are recorded only while a listener is set, and stay out of the hash
// and the event count, so a run hashes the same with or without a timeline.
//
//   ce::trace::StartHash(true);              // also keep a digest per event
//   RunTheSeed();
//   uint64_t hash = ce::trace::Hash();
//   std::vector<ce::trace::Digest> digests = ce::trace::TakeDigests();
#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ce::trace {

enum class Kind : uint8_t {
    kTurn = 1,       // a thread got the turn; a: its number
    kRegisterRead,   // a: physical address, b: value
    kRegisterWrite,  // a: physical address, b: value
    kInterrupt,      // a: the system interrupt raised
    kInterruptDone,  // a: the system interrupt
    kRegistryWrite,  // bytes: key, value name and data
    kFileWrite,      // a: bytes written; bytes: the data
    kAudioFrames,    // a: the first frame, b: the rate; bytes: the frames; name: the sink,
                     // at_ns: when the first frame plays
    kSerialBytes,    // a: the port's direction; bytes: what crossed the line; the
                     // characters are on the wire from at_ns to detail (ns)

    // Only for the timeline: never hashed, recorded only while a listener is set.
    kThreadName = 64,  // a: the thread's id; text: its name (empty when it has none)
    kThreadEnd,        // a: the thread's id: it has ended
    kWaitBegin,        // the thread blocks; name: the call ("Sleep", "a timer spin"), text:
                       // the object it waits on (empty for none), a: the holder's thread id
                       // (0: none known), b: the time-out in ns (kNoTimeout)
    kWake,             // the thread wakes another; a: the woken thread's id, b: 1 when the
                       // wait timed out (the clock woke it) and 0 when it was granted
    kClockStart,       // a virtual run starts: device time begins again at zero; a: 1 when
                       // its threads take turns
    kMark,             // a moment worth seeing; name: its category, text: what happened
    kSignal,           // a board signal changed at at_ns; name: the signal, a: its value
    kCounter,          // a value sampled; name: the counter, a: the value as a double's bits
    kControl,          // a control code answered; name: the device, a: the code, b: the
                       // result; bytes: what the call wrote to its output
};
constexpr uint64_t kNoTimeout = ~uint64_t{0};

// True for the kinds that only the timeline sees.
constexpr bool TimelineOnly(Kind kind) {
    return static_cast<uint8_t>(kind) >= static_cast<uint8_t>(Kind::kThreadName);
}

// The name of a kind, for reports.
const char* KindName(Kind kind);

struct Event {
    Kind kind;
    int64_t time_ns;  // device time
    uint32_t thread;  // the thread's number in the run (kNoThread outside the platform)
    uint64_t a;
    uint64_t b;
    const void* bytes;
    size_t size;
    // Not hashed: what only the timeline needs.
    uint32_t thread_id = 0;  // the thread's id (GetCurrentThreadId)
    int64_t at_ns = 0;       // the device time the event is about (time_ns unless told)
    uint64_t detail = 0;     // kTurn: the id of the thread that gets the turn
    std::string_view name;
    std::string_view text;
};
constexpr uint32_t kNoThread = 0xFFFFFFFFu;

// One event of a run in the determinism check's record.
struct Digest {
    uint32_t value;  // a hash of the event alone
    Kind kind;
    uint32_t thread;
    int64_t time_ns;
};

// What an event carries for the timeline alone.
struct Extra {
    int64_t at_ns = -1;  // the device time it is about; -1: now
    uint64_t detail = 0;
    std::string_view name;
    std::string_view text;
};

namespace internal {
extern std::atomic<bool> g_enabled;
extern std::atomic<bool> g_listening;
void Record(Kind kind, uint64_t a, uint64_t b, const void* bytes, size_t size,
            const Extra* extra = nullptr);
}  // namespace internal

// True while a hash or a listener wants events: the check before building one.
inline bool Enabled() {
    return internal::g_enabled.load(std::memory_order_relaxed);
}
// True while a listener is set: the check before building an event only the timeline sees.
inline bool Listening() {
    return internal::g_listening.load(std::memory_order_relaxed);
}
inline void Record(Kind kind, uint64_t a, uint64_t b = 0, const void* bytes = nullptr,
                   size_t size = 0, const Extra* extra = nullptr) {
    if (TimelineOnly(kind) ? Listening() : Enabled())
        internal::Record(kind, a, b, bytes, size, extra);
}

// A moment worth seeing on the timeline ("dma", "half 1 played"), now or at `at_ns`.
inline void Mark(std::string_view category, std::string_view text, int64_t at_ns = -1) {
    if (!Listening()) return;
    const Extra extra{at_ns, 0, category, text};
    internal::Record(Kind::kMark, 0, 0, nullptr, 0, &extra);
}
// A board signal's new value, now or at `at_ns` (a model that works out the past).
inline void Signal(std::string_view name, uint64_t value, int64_t at_ns = -1) {
    if (!Listening()) return;
    const Extra extra{at_ns, 0, name, {}};
    internal::Record(Kind::kSignal, value, 0, nullptr, 0, &extra);
}
// A sampled value ("open streams").
void Counter(std::string_view name, double value);

// Starts the running hash from zero; with `keep_digests` also keeps a digest per event.
void StartHash(bool keep_digests = false);
// Stops hashing (the listener, if any, goes on).
void StopHash();
uint64_t Hash();
uint64_t EventCount();
// The digests kept since StartHash, emptied.
std::vector<Digest> TakeDigests();

// Sees every event (null to stop); called on the thread that made it, in order. Turn,
// wait and wake events come with the kernel lock held: a listener collects, and never
// calls back into the kernel.
using Listener = std::function<void(const Event&)>;
// The kinds a listener hears, by their values.
using KindSet = std::bitset<128>;
inline KindSet AllKinds() {
    return KindSet().set();
}
void SetListener(Listener listener, const KindSet& kinds = AllKinds());
// Tells the listener the name of every thread the clock knows and of the calling thread
// (kThreadName), for a listener set while the threads already run.
void AnnounceThreads();

// The name of a thread by its number in the run ("dma controller"), or "thread N".
std::string ThreadName(uint32_t number);

}  // namespace ce::trace
