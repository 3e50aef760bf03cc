// Fuzz target for SonicBay's wave messages: random sequences of messages on the stream
// half of the driver (over the stand-in for its hardware half, until the booted driver
// takes its place): streams opened with random formats, headers with random flags, loops
// and lengths written (also twice, and to streams that are closed or were never one),
// position, volume, gain and rate requests, breaks, resets and closes, with the DMA
// halves played between messages and clients that reset or close their stream from
// inside their MM_WOM_DONE callback.
//
// What must hold after every message:
// - the device lock is free (another thread can take it);
// - every header the driver accepted comes back with MM_WOM_DONE exactly once (checked
//   when each stream is reset and closed at the end), never one that is not queued, and
//   a header is marked in the queue exactly while it is;
// - no callback arrives for a stream after its close, and no stream is touched after its
//   release (AddressSanitizer sees any use of a freed stream).
//
//   wave_fuzz fuzz/wave_corpus
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/wave/output_stream.h"
#include "audio/wave/wave_message.h"
#include "ce/clock.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "ce/mmsystem.h"
#include "hardware_double.h"

namespace {

constexpr int kStreams = 3;
constexpr int kHeaders = 6;

// Takes the device lock from another thread and gives it back: true when it was free.
class LockProbe {
  public:
    LockProbe() : thread_([this] { Run(); }) {}
    bool LockIsFree(CRITICAL_SECTION* lock) {
        std::unique_lock<std::mutex> guard(mutex_);
        lock_ = lock;
        asked_ = true;
        answered_ = false;
        changed_.notify_all();
        changed_.wait(guard, [this] { return answered_; });
        return free_;
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            changed_.wait(guard, [this] { return asked_; });
            asked_ = false;
            free_ = TryEnterCriticalSection(lock_) != FALSE;
            if (free_) LeaveCriticalSection(lock_);
            answered_ = true;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    CRITICAL_SECTION* lock_ = nullptr;
    bool asked_ = false, answered_ = false, free_ = false;
    std::thread thread_;
};

struct Header {
    std::vector<uint8_t> data;
    WAVEHDR header{};
    int accepted = 0;  // writes the driver took
    int returned = 0;  // MM_WOM_DONE calls for it
};

struct Slot {
    DWORD_PTR handle = 0;  // the handle location the driver writes
    bool open = false;
    bool closed_once = false;
    DWORD_PTR stale = 0;  // the handle of a stream of this slot that was closed
};

struct Run {
    FuzzedDataProvider* input = nullptr;
    Slot slots[kStreams];
    Header headers[kHeaders];
    bool in_callback = false;
};
Run* g_run = nullptr;

// WAVE_FUZZ_TRACE=1 prints every message and callback, to follow a finding.
const bool g_trace = std::getenv("WAVE_FUZZ_TRACE") != nullptr;

MMRESULT Send(UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    MMDRV_MESSAGE_PARAMS record{0, message, user, p1, p2};
    DWORD result = 0xDEADBEEF;
    if (!sonicbay::DispatchWaveMessage(&record, &result)) __builtin_trap();
    if (g_trace)
        std::fprintf(stderr, "message %u to %#lx (%#lx, %#lx): %u\n", message,
                     static_cast<unsigned long>(user), static_cast<unsigned long>(p1),
                     static_cast<unsigned long>(p2), result);
    return result;
}

Header* FindHeader(DWORD_PTR address) {
    for (Header& h : g_run->headers)
        if (reinterpret_cast<DWORD_PTR>(&h.header) == address) return &h;
    return nullptr;
}

void Callback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    Run& run = *g_run;
    Slot& slot = run.slots[instance];
    if (g_trace)
        std::fprintf(stderr, "  callback %u for slot %lu (%#lx)\n", message,
                     static_cast<unsigned long>(instance), static_cast<unsigned long>(param1));
    if (!slot.open && message != MM_WOM_OPEN) __builtin_trap();  // a call after its close
    if (message != MM_WOM_DONE) return;
    Header* h = FindHeader(param1);
    if (!h) __builtin_trap();  // a header nobody wrote
    ++h->returned;
    if (h->returned > h->accepted) __builtin_trap();  // returned twice
    if ((h->header.dwFlags & WHDR_INQUEUE) || !(h->header.dwFlags & WHDR_DONE)) __builtin_trap();
    // Now and then the client resets or closes its stream from inside the callback.
    if (run.in_callback || !run.input || run.input->remaining_bytes() == 0) return;
    const int action = run.input->ConsumeIntegralInRange<int>(0, 7);
    if (action > 1) return;
    run.in_callback = true;
    Send(WODM_RESET, slot.handle, 0, 0);
    if (action == 1 && Send(WODM_CLOSE, slot.handle, 0, 0) == MMSYSERR_NOERROR) {
        slot.open = false;
        slot.stale = slot.handle;
        slot.handle = 0;
    }
    run.in_callback = false;
}

WAVEFORMATEX Format(FuzzedDataProvider& input) {
    WAVEFORMATEX f{};
    f.wFormatTag = input.ConsumeIntegralInRange<int>(0, 7) == 0 ? input.ConsumeIntegral<WORD>()
                                                                 : WAVE_FORMAT_PCM;
    f.nChannels = input.PickValueInArray<WORD>({1, 2, 1, 2, 0, 3});
    f.wBitsPerSample = input.PickValueInArray<WORD>({8, 16, 8, 16, 24, 0});
    f.nSamplesPerSec = input.PickValueInArray<DWORD>({8000, 11025, 22050, 44100, 48000, 7,
                                                      64000, 1, 0, 0xFFFFFFFF});
    if (input.ConsumeBool()) f.nSamplesPerSec = input.ConsumeIntegral<DWORD>();
    f.nBlockAlign = static_cast<WORD>(f.nChannels * f.wBitsPerSample / 8);
    f.nAvgBytesPerSec = input.ConsumeBool() ? f.nSamplesPerSec * f.nBlockAlign
                                            : input.ConsumeIntegral<DWORD>();
    return f;
}

void CheckQueueFlags(const Run& run) {
    for (const Header& h : run.headers) {
        const int queued = h.accepted - h.returned;
        if (queued < 0 || queued > 1) __builtin_trap();
        if (((h.header.dwFlags & WHDR_INQUEUE) != 0) != (queued == 1)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ce::clock::VirtualTimeScope* clock = new ce::clock::VirtualTimeScope;
    static LockProbe* probe = new LockProbe;
    (void)clock;
    FuzzedDataProvider input(data, size);
    ce::registry::UseMemoryHive();
    sonicbay::OpenStreamCount = 0;
    sonicbay::PreparedHeaderCount = 0;
    auto hw = std::make_unique<sonicbay_test::HardwareDouble>(
        input.PickValueInArray<DWORD>({44100, 48000, 8000, 22050}));
    auto run = std::make_unique<Run>();
    g_run = run.get();
    run->input = &input;
    for (Header& h : run->headers) {
        h.data = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 600));
        h.header.lpData = reinterpret_cast<LPSTR>(h.data.data());
        h.header.dwBufferLength = static_cast<DWORD>(h.data.size());
    }

    for (int step = 0; step < 40 && input.remaining_bytes() > 0; ++step) {
        Slot& slot = run->slots[input.ConsumeIntegralInRange<int>(0, kStreams - 1)];
        Header& h = run->headers[input.ConsumeIntegralInRange<int>(0, kHeaders - 1)];
        // The handle a stream message goes to: the slot's stream, a closed one, none, or
        // an address that is no stream.
        DWORD_PTR handle = slot.handle;
        switch (input.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: handle = slot.stale; break;
            case 1: handle = 0; break;
            case 2: handle = reinterpret_cast<DWORD_PTR>(&h.header); break;
            default: break;
        }
        const UINT message = input.PickValueInArray<UINT>(
            {WODM_OPEN, WODM_OPEN, WODM_CLOSE, WODM_WRITE, WODM_WRITE, WODM_WRITE, WODM_PAUSE,
             WODM_RESTART, WODM_RESET, WODM_GETPOS, WODM_GETVOLUME, WODM_SETVOLUME,
             WODM_GETPLAYBACKRATE, WODM_SETPLAYBACKRATE, WODM_BREAKLOOP, WODM_PREPARE,
             WODM_UNPREPARE, MM_WOM_SETSECONDARYGAINCLASS, MM_WOM_SETSECONDARYGAINLIMIT,
             WODM_GETDEVCAPS, WODM_GETEXTDEVCAPS, MM_WOM_FORCESPEAKER, 0, 21, 1027});
        const int slot_index = static_cast<int>(&slot - run->slots);
        switch (message) {
            case WODM_OPEN: {
                if (slot.open) break;  // the client keeps one stream per slot
                const WAVEFORMATEX format = Format(input);
                const DWORD flags = input.ConsumeIntegralInRange<int>(0, 5) == 0 ? WAVE_FORMAT_QUERY : 0;
                WAVEOPENDESC descriptor{reinterpret_cast<HWAVE>(uintptr_t{0x5EED}),
                                        input.ConsumeIntegralInRange<int>(0, 9) ? &format : nullptr,
                                        reinterpret_cast<DWORD_PTR>(&Callback),
                                        static_cast<DWORD_PTR>(slot_index)};
                slot.open = true;  // MM_WOM_OPEN arrives before the open returns
                const MMRESULT r = Send(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&slot.handle),
                                        reinterpret_cast<DWORD_PTR>(&descriptor), flags);
                slot.open = r == MMSYSERR_NOERROR && !(flags & WAVE_FORMAT_QUERY);
                if (!slot.open) slot.handle = 0;
                break;
            }
            case WODM_CLOSE: {
                const MMRESULT r = Send(WODM_CLOSE, handle, 0, 0);
                if (r == MMSYSERR_NOERROR) {
                    if (handle != slot.handle || !slot.open) __builtin_trap();  // not a stream
                    slot.open = false;
                    slot.stale = slot.handle;
                    slot.handle = 0;
                }
                break;
            }
            case WODM_WRITE: {
                if (h.accepted == h.returned) {  // a header not queued gets new flags
                    h.header.dwFlags = input.ConsumeIntegral<DWORD>() &
                                       (WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_DONE);
                    if (input.ConsumeIntegralInRange<int>(0, 3)) h.header.dwFlags |= WHDR_PREPARED;
                    h.header.dwLoops = input.PickValueInArray<DWORD>({0, 1, 2, 3, 0xFFFFFFFF});
                }
                if (g_trace)
                    std::fprintf(stderr, "write %p: flags %#x loops %u length %u\n",
                                 static_cast<void*>(&h.header), h.header.dwFlags,
                                 h.header.dwLoops, h.header.dwBufferLength);
                // Counted before the call: a header can play out and come back in it.
                ++h.accepted;
                const MMRESULT r = Send(WODM_WRITE, handle, reinterpret_cast<DWORD_PTR>(&h.header), 0);
                if (r != MMSYSERR_NOERROR) --h.accepted;
                break;
            }
            case WODM_GETPOS: {
                MMTIME time{};
                time.wType = input.PickValueInArray<UINT>({TIME_MS, TIME_SAMPLES, TIME_BYTES, 8, 0});
                Send(message, handle, reinterpret_cast<DWORD_PTR>(&time), sizeof time);
                break;
            }
            case WODM_GETVOLUME:
            case WODM_GETPLAYBACKRATE: {
                DWORD value = 0;
                Send(message, input.ConsumeBool() ? handle : 0, reinterpret_cast<DWORD_PTR>(&value), 0);
                break;
            }
            case WODM_GETDEVCAPS:
            case WODM_GETEXTDEVCAPS: {
                BYTE caps[128];
                Send(message, 0, reinterpret_cast<DWORD_PTR>(caps),
                     input.ConsumeIntegralInRange<DWORD>(0, sizeof caps));
                break;
            }
            default:
                Send(message, input.ConsumeIntegralInRange<int>(0, 3) ? handle : 0,
                     input.ConsumeIntegral<DWORD>(), input.ConsumeIntegral<DWORD>());
                break;
        }
        if (!probe->LockIsFree(&hw->hw().deviceLock)) __builtin_trap();
        CheckQueueFlags(*run);
        for (int halves = input.ConsumeIntegralInRange<int>(0, 3); halves > 0; --halves)
            if (hw->Running()) hw->PumpHalf();
        if (!probe->LockIsFree(&hw->hw().deviceLock)) __builtin_trap();
        CheckQueueFlags(*run);
    }

    // Every stream is reset and closed: each header the driver took is back exactly once.
    run->input = nullptr;
    for (Slot& slot : run->slots) {
        if (!slot.open) continue;
        Send(WODM_RESET, slot.handle, 0, 0);
        if (Send(WODM_CLOSE, slot.handle, 0, 0) != MMSYSERR_NOERROR) __builtin_trap();
        slot.open = false;
    }
    for (const Header& h : run->headers)
        if (h.returned != h.accepted) __builtin_trap();
    if (g_trace) std::fprintf(stderr, "open streams %d (opened %d, closed %d)\n", (int)sonicbay::OpenStreamCount.load(), sonicbay_test::g_stream_opened_calls, sonicbay_test::g_stream_closed_calls);
    if (sonicbay::OpenStreamCount.load() != 0) __builtin_trap();
    hw.reset();
    g_run = nullptr;
    return 0;
}
