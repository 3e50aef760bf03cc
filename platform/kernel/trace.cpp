// The device trace's running hash, its per-event digests and its listener, and the
// kernel's hooks for the timeline (waits and wakes).
//
// The hash mixes each event's kind, device time, thread number and values, then its bytes
// eight at a time (a multiply and a shift each, so that a half of audio frames costs
// little), into the run's hash; a digest is the same hash of the event alone. Under turns one thread
// runs at a time, so the order of the events is the run's own; the lock only keeps
// threads from outside the platform from tearing the state.
#include "ce/trace.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "ce/clock.h"
#include "kernel/kernel_internal.h"

namespace ce::trace {
namespace internal {
// UpdateEnabled stores both flags with the trace's lock held; being atomic, they can be read
// without that lock.
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_listening{false};
}  // namespace internal

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// The lock guards every other field. The hash, the event count and the digests outlive StopHash
// and are reset only by StartHash.
struct TraceState {
    std::mutex lock;
    bool hashing = false;
    bool keep_digests = false;
    uint64_t hash = kFnvOffset;
    uint64_t events = 0;
    std::vector<Digest> digests;
    Listener listener;
    KindSet kinds;
};

// Never destroyed, so a thread that still records while the process exits finds the state and its
// lock intact.
TraceState& State() {
    static auto* state = new TraceState;
    return *state;
}

// Call with the lock held after changing `hashing` or `listener`. Either one is enough to enable
// recording.
void UpdateEnabled(const TraceState& s) {
    internal::g_enabled.store(s.hashing || static_cast<bool>(s.listener));
    internal::g_listening.store(static_cast<bool>(s.listener));
}

// Both factors are odd, so for a given h two different words never give the same result. The shift
// brings high bits down, since a multiplication carries only upwards.
uint64_t MixWord(uint64_t h, uint64_t word) {
    h = (h ^ word) * kFnvPrime * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// The bytes as little-endian words, the last one padded with its length.
uint64_t Mix(uint64_t h, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        h = MixWord(h, word);
    }
    // At most seven bytes are left, so they fit below the length in the top byte. With 11 bytes,
    // one full word is mixed first, then three bytes in bits 0 to 23 with 11 in the top byte. With
    // 8 bytes the tail holds the length alone.
    uint64_t tail = static_cast<uint64_t>(size) << 56;
    for (unsigned shift = 0; i < size; ++i, shift += 8) tail |= uint64_t{p[i]} << shift;
    return MixWord(h, tail);
}

template <class T>
uint64_t MixValue(uint64_t h, T value) {
    return MixWord(h, static_cast<uint64_t>(value));
}

}  // namespace

namespace internal {

// The thread and the clock are asked before the lock is taken. What to do with the event is
// decided under it, as the hashing or the listener may have changed since a caller looked at the
// flags.
void Record(Kind kind, uint64_t a, uint64_t b, const void* bytes, size_t size,
            const Extra* extra) {
    ce::kernel::ThreadRecord* self = ce::kernel::Self();
    const int64_t now = ce::clock::Now().count();
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    const bool heard = s.listener && s.kinds.test(static_cast<uint8_t>(kind));
    if (!heard && !(s.hashing && !TimelineOnly(kind))) return;
    Event event{kind, now, self->registered ? self->number : kNoThread, a, b, bytes, size,
                self->id, now, 0, {}, {}};
    if (extra) {
        // A negative at_ns keeps the present time. Nothing from `extra` enters the hash, which
        // uses time_ns.
        if (extra->at_ns >= 0) event.at_ns = extra->at_ns;
        event.detail = extra->detail;
        event.name = extra->name;
        event.text = extra->text;
    }
    if (s.hashing && !TimelineOnly(kind)) {
        // Starts afresh for each event, so the digest does not depend on earlier events; mixing h
        // into s.hash afterwards makes the run's hash depend on their order.
        uint64_t h = MixValue(kFnvOffset, static_cast<uint8_t>(kind));
        h = MixValue(h, event.time_ns);
        h = MixValue(h, event.thread);
        h = MixValue(h, a);
        h = MixValue(h, b);
        if (size) h = Mix(h, bytes, size);
        s.hash = MixValue(s.hash, h);
        ++s.events;
        if (s.keep_digests)
            s.digests.push_back(
                {static_cast<uint32_t>(h ^ (h >> 32)), kind, event.thread, event.time_ns});
    }
    // Runs with the lock held, so listeners hear events in the order they were hashed. A listener
    // must not call back into functions that take this lock, Record included: the mutex is not
    // recursive.
    if (heard) s.listener(event);
}

}  // namespace internal

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kTurn:
            return "turn";
        case Kind::kRegisterRead:
            return "register read";
        case Kind::kRegisterWrite:
            return "register write";
        case Kind::kInterrupt:
            return "interrupt";
        case Kind::kInterruptDone:
            return "interrupt done";
        case Kind::kRegistryWrite:
            return "registry write";
        case Kind::kFileWrite:
            return "file write";
        case Kind::kAudioFrames:
            return "audio frames";
        case Kind::kSerialBytes:
            return "serial bytes";
        case Kind::kThreadName:
            return "thread name";
        case Kind::kThreadEnd:
            return "thread end";
        case Kind::kWaitBegin:
            return "wait";
        case Kind::kWake:
            return "wake";
        case Kind::kClockStart:
            return "clock start";
        case Kind::kMark:
            return "mark";
        case Kind::kSignal:
            return "signal";
        case Kind::kCounter:
            return "counter";
        case Kind::kControl:
            return "control code";
    }
    return "event";
}

void StartHash(bool keep_digests) {
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    s.hashing = true;
    s.keep_digests = keep_digests;
    s.hash = kFnvOffset;
    s.events = 0;
    s.digests.clear();
    UpdateEnabled(s);
}

// The results stay readable until the next StartHash.
void StopHash() {
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    s.hashing = false;
    UpdateEnabled(s);
}

uint64_t Hash() {
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    return s.hash;
}

uint64_t EventCount() {
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    return s.events;
}

// Hands the digests over and leaves the list empty; the hash and the event count are unaffected.
std::vector<Digest> TakeDigests() {
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    return std::move(s.digests);
}

// The value travels as its bit pattern, not rounded to an integer: 1.0 is sent as
// 0x3FF0000000000000. A listener has to copy the bits back into a double.
void Counter(std::string_view name, double value) {
    if (!Listening()) return;
    uint64_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    const Extra extra{-1, 0, name, {}};
    internal::Record(Kind::kCounter, bits, 0, nullptr, 0, &extra);
}

// Waits for a listener call in progress, so the old listener is no longer called once this
// returns. An empty listener turns listening off.
void SetListener(Listener listener, const KindSet& kinds) {
    TraceState& s = State();
    std::lock_guard guard(s.lock);
    s.listener = std::move(listener);
    s.kinds = kinds;
    UpdateEnabled(s);
}

}  // namespace ce::trace

namespace ce::kernel {

void TraceWaitBegin(const char* call, const Object* on, Nanos deadline) {
    const Nanos now = ce::clock::Now();
    // The absolute deadline becomes the time left: at 500, a deadline of 800 gives 300, and one of
    // 200 gives 0 instead of wrapping to a huge unsigned count.
    const uint64_t timeout = deadline == kNever ? ce::trace::kNoTimeout
                                                : static_cast<uint64_t>(std::max(
                                                      Nanos{0}, deadline - now).count());
    const std::string what = on ? on->Describe() : std::string();
    const ce::trace::Extra extra{-1, 0, call ? call : "a wait", what};
    ce::trace::internal::Record(ce::trace::Kind::kWaitBegin, on ? on->Holder() : 0, timeout,
                                nullptr, 0, &extra);
}

// The event's thread is the caller, while the woken thread's id goes in the first value. Without a
// waiter the wake counts as not timed out.
void TraceWake(const ThreadRecord& woken) {
    const bool timed_out = woken.waiter && woken.waiter->timed_out;
    ce::trace::internal::Record(ce::trace::Kind::kWake, woken.id, timed_out ? 1 : 0, nullptr,
                                0);
}

void TraceThreadName(const ThreadRecord& thread) {
    const ce::trace::Extra extra{-1, 0, {}, thread.name};
    ce::trace::internal::Record(ce::trace::Kind::kThreadName, thread.id, 0, nullptr, 0, &extra);
}

}  // namespace ce::kernel
