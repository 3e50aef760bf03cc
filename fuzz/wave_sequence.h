// The wave-message client that SonicBay's fuzz targets share: one input becomes a
// sequence of messages (streams opened with random formats, headers with random flags,
// loops and lengths written, also twice and to streams that are closed or were never one,
// position, volume, gain and rate requests, breaks, resets and closes), with the hardware
// playing between messages and a client that now and then resets or closes its stream
// from inside its MM_WOM_DONE. How messages reach the driver, how the hardware plays and
// how the device lock is probed is the target's (WaveTransport).
//
// What must hold, or the target traps:
// - the device lock is free after every message and every stretch of playing;
// - every header the driver took comes back with MM_WOM_DONE exactly once (checked when
//   each stream is reset and closed at the end), never one that is not queued, and with
//   its flags done and out of the queue;
// - with a transport that can see the queue at rest, a header is marked in the queue
//   exactly while it is;
// - no callback arrives for a stream after its close (AddressSanitizer sees any use of a
//   freed stream).
//
//   WaveSequence sequence(transport);
//   sequence.Run(data, size);
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ce/mmsystem.h"

namespace wave_fuzz {

class WaveTransport {
  public:
    virtual ~WaveTransport() = default;
    // One message to the driver; its result.
    virtual MMRESULT Send(UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2) = 0;
    // True when another thread can take the device lock now.
    virtual bool LockIsFree() = 0;
    // Lets the hardware play about `halves` DMA halves (0 to 3).
    virtual void Play(int halves) = 0;
    // True when nothing but the client's thread touches the queue between its calls, so
    // that the headers' queue flags can be read.
    virtual bool QueueAtRest() const = 0;
    // Streams the driver holds open, or -1 when the target cannot tell.
    virtual int OpenStreams() = 0;
};

// WAVE_FUZZ_TRACE=1 prints every message and callback, to follow a finding.
inline bool Tracing() {
    static const bool trace = std::getenv("WAVE_FUZZ_TRACE") != nullptr;
    return trace;
}

class WaveSequence {
  public:
    explicit WaveSequence(WaveTransport& transport) : t_(transport) {}

    void Run(const uint8_t* data, size_t size);

  private:
    static constexpr int kStreams = 3;
    static constexpr int kHeaders = 6;
    static constexpr size_t kCallbackChoices = 16;

    struct Header {
        std::vector<uint8_t> data;
        WAVEHDR header{};
        std::atomic<int> accepted{0};  // writes the driver took
        std::atomic<int> returned{0};  // MM_WOM_DONE calls for it
    };
    struct Slot {
        DWORD_PTR handle = 0;  // the handle location the driver writes
        bool open = false;
        DWORD_PTR stale = 0;  // the handle of a stream of this slot that was closed
    };

    static void Callback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR);
    void OnCallback(UINT message, int slot_index, DWORD_PTR param1);
    MMRESULT Send(UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
    Header* FindHeader(DWORD_PTR address);
    static WAVEFORMATEX Format(FuzzedDataProvider& input);
    void CheckQueueFlags();
    void CheckLock() {
        if (!t_.LockIsFree()) __builtin_trap();
    }

    WaveTransport& t_;
    // The client's state: taken by the client's thread between its calls and by the
    // callbacks, which may come on the driver's own threads.
    std::recursive_mutex mutex_;
    Slot slots_[kStreams];
    Header headers_[kHeaders];
    // What a callback does, drawn from the input before the sequence starts.
    std::vector<uint8_t> callback_choices_;
    size_t next_choice_ = 0;
    bool in_callback_ = false;
    bool closing_ = false;
};

inline WaveSequence* g_sequence = nullptr;

inline MMRESULT WaveSequence::Send(UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    const MMRESULT result = t_.Send(message, user, p1, p2);
    if (Tracing())
        std::fprintf(stderr, "message %u to %#lx (%#lx, %#lx): %u\n", message,
                     static_cast<unsigned long>(user), static_cast<unsigned long>(p1),
                     static_cast<unsigned long>(p2), result);
    return result;
}

inline WaveSequence::Header* WaveSequence::FindHeader(DWORD_PTR address) {
    for (Header& h : headers_)
        if (reinterpret_cast<DWORD_PTR>(&h.header) == address) return &h;
    return nullptr;
}

inline void WaveSequence::Callback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                   DWORD_PTR) {
    g_sequence->OnCallback(message, static_cast<int>(instance), param1);
}

inline void WaveSequence::OnCallback(UINT message, int slot_index, DWORD_PTR param1) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (slot_index < 0 || slot_index >= kStreams) __builtin_trap();
    Slot& slot = slots_[slot_index];
    if (Tracing())
        std::fprintf(stderr, "  callback %u for slot %d (%#lx)\n", message, slot_index,
                     static_cast<unsigned long>(param1));
    if (!slot.open && message != MM_WOM_OPEN) __builtin_trap();  // a call after its close
    if (message != MM_WOM_DONE) return;
    Header* h = FindHeader(param1);
    if (!h) __builtin_trap();  // a header nobody wrote
    if (h->returned.fetch_add(1) + 1 > h->accepted.load()) __builtin_trap();  // returned twice
    if ((h->header.dwFlags & WHDR_INQUEUE) || !(h->header.dwFlags & WHDR_DONE)) __builtin_trap();
    // Now and then the client resets or closes its stream from inside the callback.
    if (in_callback_ || closing_ || next_choice_ >= callback_choices_.size()) return;
    const int action = callback_choices_[next_choice_++] % 8;
    if (action > 1) return;
    in_callback_ = true;
    Send(WODM_RESET, slot.handle, 0, 0);
    if (action == 1 && Send(WODM_CLOSE, slot.handle, 0, 0) == MMSYSERR_NOERROR) {
        slot.open = false;
        slot.stale = slot.handle;
        slot.handle = 0;
    }
    in_callback_ = false;
}

inline WAVEFORMATEX WaveSequence::Format(FuzzedDataProvider& input) {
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

inline void WaveSequence::CheckQueueFlags() {
    if (!t_.QueueAtRest()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const Header& h : headers_) {
        const int queued = h.accepted.load() - h.returned.load();
        if (queued < 0 || queued > 1) __builtin_trap();
        if (((h.header.dwFlags & WHDR_INQUEUE) != 0) != (queued == 1)) __builtin_trap();
    }
}

inline void WaveSequence::Run(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    g_sequence = this;
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    callback_choices_ = input.ConsumeBytes<uint8_t>(kCallbackChoices);
    for (Header& h : headers_) {
        h.data = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 600));
        h.header.lpData = reinterpret_cast<LPSTR>(h.data.data());
        h.header.dwBufferLength = static_cast<DWORD>(h.data.size());
    }

    for (int step = 0; step < 40 && input.remaining_bytes() > 0; ++step) {
        const int slot_index = input.ConsumeIntegralInRange<int>(0, kStreams - 1);
        Slot& slot = slots_[slot_index];
        Header& h = headers_[input.ConsumeIntegralInRange<int>(0, kHeaders - 1)];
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
                lock.unlock();
                const MMRESULT r = Send(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&slot.handle),
                                        reinterpret_cast<DWORD_PTR>(&descriptor), flags);
                lock.lock();
                slot.open = r == MMSYSERR_NOERROR && !(flags & WAVE_FORMAT_QUERY);
                if (!slot.open) slot.handle = 0;
                break;
            }
            case WODM_CLOSE: {
                lock.unlock();
                const MMRESULT r = Send(WODM_CLOSE, handle, 0, 0);
                lock.lock();
                if (r == MMSYSERR_NOERROR) {
                    if (handle != slot.handle || !slot.open) __builtin_trap();  // not a stream
                    slot.open = false;
                    slot.stale = slot.handle;
                    slot.handle = 0;
                }
                break;
            }
            case WODM_WRITE: {
                if (h.accepted.load() == h.returned.load()) {  // a header not queued gets new flags
                    h.header.dwFlags = input.ConsumeIntegral<DWORD>() &
                                       (WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_DONE);
                    if (input.ConsumeIntegralInRange<int>(0, 3)) h.header.dwFlags |= WHDR_PREPARED;
                    h.header.dwLoops = input.PickValueInArray<DWORD>({0, 1, 2, 3, 0xFFFFFFFF});
                }
                if (Tracing())
                    std::fprintf(stderr, "write %p: flags %#x loops %u length %u\n",
                                 static_cast<void*>(&h.header), h.header.dwFlags,
                                 h.header.dwLoops, h.header.dwBufferLength);
                // Counted before the call: a header can play out and come back in it.
                h.accepted.fetch_add(1);
                lock.unlock();
                const MMRESULT r = Send(WODM_WRITE, handle, reinterpret_cast<DWORD_PTR>(&h.header), 0);
                lock.lock();
                if (r != MMSYSERR_NOERROR) h.accepted.fetch_sub(1);
                break;
            }
            case WODM_GETPOS: {
                MMTIME time{};
                time.wType = input.PickValueInArray<UINT>({TIME_MS, TIME_SAMPLES, TIME_BYTES, 8, 0});
                lock.unlock();
                Send(message, handle, reinterpret_cast<DWORD_PTR>(&time), sizeof time);
                lock.lock();
                break;
            }
            case WODM_GETVOLUME:
            case WODM_GETPLAYBACKRATE: {
                DWORD value = 0;
                const DWORD_PTR to = input.ConsumeBool() ? handle : 0;
                lock.unlock();
                Send(message, to, reinterpret_cast<DWORD_PTR>(&value), 0);
                lock.lock();
                break;
            }
            case WODM_GETDEVCAPS:
            case WODM_GETEXTDEVCAPS: {
                BYTE caps[128];
                const DWORD length = input.ConsumeIntegralInRange<DWORD>(0, sizeof caps);
                lock.unlock();
                Send(message, 0, reinterpret_cast<DWORD_PTR>(caps), length);
                lock.lock();
                break;
            }
            default: {
                const DWORD_PTR to = input.ConsumeIntegralInRange<int>(0, 3) ? handle : 0;
                DWORD p1 = input.ConsumeIntegral<DWORD>();
                const DWORD p2 = input.ConsumeIntegral<DWORD>();
                lock.unlock();
                Send(message, to, p1, p2);
                lock.lock();
                break;
            }
        }
        const int halves = input.ConsumeIntegralInRange<int>(0, 3);
        lock.unlock();
        CheckLock();
        CheckQueueFlags();
        t_.Play(halves);
        CheckLock();
        CheckQueueFlags();
        lock.lock();
    }

    // Every stream is reset and closed: each header the driver took is back exactly once.
    closing_ = true;
    for (Slot& slot : slots_) {
        if (!slot.open) continue;
        const DWORD_PTR handle = slot.handle;
        lock.unlock();
        Send(WODM_RESET, handle, 0, 0);
        const MMRESULT closed = Send(WODM_CLOSE, handle, 0, 0);
        lock.lock();
        if (closed != MMSYSERR_NOERROR) __builtin_trap();
        slot.open = false;
    }
    for (const Header& h : headers_)
        if (h.returned.load() != h.accepted.load()) __builtin_trap();
    lock.unlock();
    const int open = t_.OpenStreams();
    if (Tracing()) std::fprintf(stderr, "open streams %d\n", open);
    if (open > 0) __builtin_trap();
    g_sequence = nullptr;
}

}  // namespace wave_fuzz
