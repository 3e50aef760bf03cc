// The device trace: what a virtual run did, as a stream of events on one device-time axis
// (turns handed from thread to thread, register accesses, interrupts, registry writes,
// file writes, audio frames). A running hash of the stream tells whether two runs of one
// seed did the same thing, a digest per event says where they first parted, and a
// listener sees every event as it comes.
//
//   ce::trace::StartHash(true);              // also keep a digest per event
//   RunTheSeed();
//   uint64_t hash = ce::trace::Hash();
//   std::vector<ce::trace::Digest> digests = ce::trace::TakeDigests();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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
    kAudioFrames,    // a: the sink; bytes: the frames
    kSerialBytes,    // a: the port's direction; bytes: what crossed the line
};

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
};
constexpr uint32_t kNoThread = 0xFFFFFFFFu;

// One event of a run in the determinism check's record.
struct Digest {
    uint32_t value;  // a hash of the event alone
    Kind kind;
    uint32_t thread;
    int64_t time_ns;
};

namespace internal {
extern std::atomic<bool> g_enabled;
void Record(Kind kind, uint64_t a, uint64_t b, const void* bytes, size_t size);
}  // namespace internal

// True while a hash or a listener wants events: the check before building one.
inline bool Enabled() {
    return internal::g_enabled.load(std::memory_order_relaxed);
}
inline void Record(Kind kind, uint64_t a, uint64_t b = 0, const void* bytes = nullptr,
                   size_t size = 0) {
    if (Enabled()) internal::Record(kind, a, b, bytes, size);
}

// Starts the running hash from zero; with `keep_digests` also keeps a digest per event.
void StartHash(bool keep_digests = false);
// Stops hashing (the listener, if any, goes on).
void StopHash();
uint64_t Hash();
uint64_t EventCount();
// The digests kept since StartHash, emptied.
std::vector<Digest> TakeDigests();

// Sees every event (null to stop); called on the thread that made it, in order.
using Listener = std::function<void(const Event&)>;
void SetListener(Listener listener);

// The name of a thread by its number in the run ("dma controller"), or "thread N".
std::string ThreadName(uint32_t number);

}  // namespace ce::trace
