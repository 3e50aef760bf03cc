// A stream's buffer queue: the client's wave headers, linked through lpNext and played in
// place. Loops (WHDR_BEGINLOOP ... WHDR_ENDLOOP, dwLoops passes, all ones for ever), the
// break out of a loop, the reset that returns every header, and the play position.
//
// Headers and their data are the client's memory. Headers are read and written through
// guarded copies, one header at a time. A header's data is read in place by the
// renderers; which part of it can be read is found once, page by page, when the header
// becomes current, so a buffer that cannot be read is skipped without a system call per
// frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "audio/wave/output_stream.h"
#include "ce/caller.h"

namespace sonicbay {
namespace {

// Loops left that repeat for ever.
constexpr DWORD kLoopForever = 0xFFFFFFFFu;
// The most headers a loop may have for its passes to be counted instead of walked (a
// bound on the walk over a queue the client may have linked in a circle).
constexpr int kMaxSkippedLoopHeaders = 4096;
// Granularity of the readability probe: the device's page size (a host with larger
// pages is probed more often than needed, never less).
constexpr uintptr_t kProbeBytes = 4096;

bool ReadHeader(const WAVEHDR* caller, WAVEHDR* copy) {
    return ce::CopyFromCaller(copy, caller, sizeof *copy);
}

// One field of a caller's record, by its offset: the record may lie at any alignment, so
// it is never accessed as a member.
template <typename Field>
bool StoreField(void* caller_record, size_t offset, Field value) {
    return ce::CopyToCaller(static_cast<BYTE*>(caller_record) + offset, &value, sizeof value);
}
template <typename Field>
bool LoadField(const void* caller_record, size_t offset, Field* value) {
    return ce::CopyFromCaller(value, static_cast<const BYTE*>(caller_record) + offset, sizeof *value);
}

// The end of the readable prefix of [begin, end): one probe per page.
const BYTE* ReadablePrefixEnd(const BYTE* begin, const BYTE* end) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t last = reinterpret_cast<uintptr_t>(end);
    uintptr_t at = first;
    while (at < last) {
        BYTE probe;
        if (!ce::CopyFromCaller(&probe, reinterpret_cast<const void*>(at), 1))
            return reinterpret_cast<const BYTE*>(at);
        const uintptr_t next_page = (at | (kProbeBytes - 1)) + 1;
        if (next_page <= at) break;  // the top of the address space
        at = next_page;
    }
    return end;
}

// The bytes of a header's data that play: its whole source frames, within the address
// space.
uintptr_t PlayedLength(const WAVEHDR& copy, DWORD frame) {
    const uintptr_t data = reinterpret_cast<uintptr_t>(copy.lpData);
    uintptr_t length = copy.dwBufferLength - copy.dwBufferLength % frame;
    if (length > UINTPTR_MAX - data) length = (UINTPTR_MAX - data) / frame * frame;
    return length;
}

}  // namespace

void OutputStream::MakeCurrent(LPWAVEHDR header, const WAVEHDR& copy) {
    currentHeader = header;
    // Only whole source frames are played: a trailing partial frame is not read.
    const uintptr_t data = reinterpret_cast<uintptr_t>(copy.lpData);
    readPtr = reinterpret_cast<const BYTE*>(data);
    readEnd = reinterpret_cast<const BYTE*>(data + PlayedLength(copy, SourceFrameBytes()));
    readableEnd = ReadablePrefixEnd(readPtr, readEnd);
}

void OutputStream::SkipWholeLoopPasses() {
    // Far above the output rate, one output frame may step over thousands of passes of a
    // short loop; walking each pass (header reads and probes) would hold the device lock
    // for seconds at every refill.
    const DWORD frames_needed = static_cast<DWORD>(phase) / static_cast<DWORD>(kPhaseOne);
    if (phase < 3 * kPhaseOne || loopsLeft < 2 || queueHead == nullptr) return;
    WAVEHDR copy;
    if (!ReadHeader(currentHeader, &copy) || (copy.dwFlags & WHDR_ENDLOOP) == 0) return;
    // One pass: the loop's headers from its first to this one, every frame of each
    // readable (a loop with data that cannot be read is walked, which skips that data).
    const DWORD frame = SourceFrameBytes();
    uint64_t pass_bytes = 0;
    LPWAVEHDR header = queueHead;
    for (int count = 0;; ++count) {
        if (count == kMaxSkippedLoopHeaders) return;
        WAVEHDR h;
        if (header != currentHeader) {
            if (!ReadHeader(header, &h) || (h.dwFlags & WHDR_ENDLOOP)) return;
        } else {
            h = copy;
        }
        const uintptr_t length = PlayedLength(h, frame);
        const BYTE* data = reinterpret_cast<const BYTE*>(h.lpData);
        if (ReadablePrefixEnd(data, data + length) != data + length) return;
        pass_bytes += length;
        if (pass_bytes / frame >= frames_needed) return;  // not even one whole pass to count
        if (header == currentHeader) break;
        header = h.lpNext;
        if (header == nullptr) return;
    }
    const uint64_t pass_frames = pass_bytes / frame;
    if (pass_frames == 0) return;
    uint64_t passes = (frames_needed - 2) / pass_frames;
    // The last pass is walked: it returns the loop's headers one by one.
    if (loopsLeft != kLoopForever) passes = std::min<uint64_t>(passes, loopsLeft - 2);
    if (passes == 0) return;
    phase -= static_cast<LONG>(passes * pass_frames * kPhaseOne);
    bytesConsumed += static_cast<DWORD>(passes * pass_bytes);  // wraps as the walk would
    if (loopsLeft != kLoopForever) loopsLeft -= static_cast<DWORD>(passes);
}

void OutputStream::ClearCurrent() {
    currentHeader = nullptr;
    readPtr = readEnd = readableEnd = nullptr;
}

void OutputStream::DropQueue() {
    queueHead = queueTail = nullptr;
    ClearCurrent();
    // A loop that was running went with its headers: the next header plays on its own.
    loopsLeft = 0;
}

void OutputStream::ReturnHeader(LPWAVEHDR header) {
    DWORD flags = 0;
    // A header that can no longer be read was taken back by the client: nothing to mark
    // and no one to tell.
    if (!LoadField(header, offsetof(WAVEHDR, dwFlags), &flags)) return;
    if (!StoreField(header, offsetof(WAVEHDR, dwFlags), (flags & ~WHDR_INQUEUE) | WHDR_DONE))
        return;
    NotifyDone(header);
}

bool OutputStream::ReturnHead() {
    const LPWAVEHDR header = queueHead;
    WAVEHDR copy;
    if (!ReadHeader(header, &copy)) {
        DropQueue();
        return false;
    }
    queueHead = copy.lpNext;
    if (queueHead == nullptr) queueTail = nullptr;
    ReturnHeader(header);
    return true;
}

MMRESULT OutputStream::WriteBuffer(LPWAVEHDR caller_header) {
    WAVEHDR copy;
    if (!ReadHeader(caller_header, &copy)) return kCallerFault;
    if ((copy.dwFlags & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
    // Linking a queued header a second time would tie the queue into a loop. Its flag
    // says so, and so do the stream's own links to the headers it holds, also for a
    // client that reset the flags of a header it had not yet got back.
    if ((copy.dwFlags & WHDR_INQUEUE) || caller_header == queueHead ||
        caller_header == currentHeader || caller_header == queueTail)
        return WAVERR_STILLPLAYING;

    copy.dwFlags = (copy.dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    copy.lpNext = nullptr;
    copy.dwBytesRecorded = 0;
    if (!StoreField(caller_header, offsetof(WAVEHDR, lpNext), copy.lpNext) ||
        !StoreField(caller_header, offsetof(WAVEHDR, dwBytesRecorded), copy.dwBytesRecorded) ||
        !StoreField(caller_header, offsetof(WAVEHDR, dwFlags), copy.dwFlags))
        return kCallerFault;

    if (queueHead == nullptr) {
        queueHead = caller_header;
    } else if (!StoreField(queueTail, offsetof(WAVEHDR, lpNext), caller_header)) {
        // The client took the tail back while it was queued: the queue behind it cannot
        // be reached any more. The new header starts a fresh queue.
        DropQueue();
        queueHead = caller_header;
    }
    queueTail = caller_header;

    if (currentHeader == nullptr) {
        MakeCurrent(caller_header, copy);
        // With headers still queued, a loop ran out of headers before its end was written:
        // this one goes on with that loop (whose first header is the head, and whose
        // passes count on). Only on an empty queue does a header start a loop of its own;
        // starting one here would drop the loop's headers from the queue unreturned.
        if (queueHead == caller_header && (copy.dwFlags & WHDR_BEGINLOOP))
            loopsLeft = copy.dwLoops;
    }
    if (running) device->StartOutput();
    return MMSYSERR_NOERROR;
}

const BYTE* OutputStream::NextBuffer() {
    if (currentHeader == nullptr) return nullptr;
    WAVEHDR current;
    if (!ReadHeader(currentHeader, &current)) {
        DropQueue();
        return nullptr;
    }

    LPWAVEHDR next = nullptr;
    LPWAVEHDR finished = nullptr;
    WAVEHDR next_copy{};
    bool next_read = false;
    if (loopsLeft <= 1) {
        next = current.lpNext;
        queueHead = next;
        if (next == nullptr) {
            queueTail = nullptr;
        } else {
            next_read = ReadHeader(next, &next_copy);
            if (next_read && (next_copy.dwFlags & WHDR_BEGINLOOP)) loopsLeft = next_copy.dwLoops;
        }
        finished = currentHeader;
    } else {
        if (current.dwFlags & WHDR_ENDLOOP) {
            if (loopsLeft != kLoopForever) --loopsLeft;
            next = queueHead;  // back to the loop's first header
        } else {
            next = current.lpNext;
        }
        if (next != nullptr) next_read = ReadHeader(next, &next_copy);
    }

    if (next == nullptr) {
        ClearCurrent();
    } else if (next_read) {
        MakeCurrent(next, next_copy);
    } else {
        // The next header was taken back while queued; its link to the rest is lost.
        DropQueue();
    }
    if (finished) ReturnHeader(finished);
    return readPtr;
}

MMRESULT OutputStream::BreakLoop() {
    AddRef();
    if (loopsLeft != 0) {
        loopsLeft = 0;
        // The loop's headers before the current one are done; the current one and those
        // after it play once more, and WHDR_ENDLOOP no longer leads back.
        while (queueHead != currentHeader && ReturnHead()) {
        }
    }
    Release();
    return MMSYSERR_NOERROR;
}

MMRESULT OutputStream::Reset() {
    AddRef();
    Pause();
    ClearCurrent();
    bytesConsumed = 0;
    loopsLeft = 0;
    // Every header queued now is returned, in order. A header the client writes from its
    // callback meanwhile joins the queue behind them and is not returned by this reset.
    const LPWAVEHDR last = queueTail;
    while (queueHead != nullptr) {
        const LPWAVEHDR header = queueHead;
        if (!ReturnHead() || header == last) break;
    }
    // The first of those headers became current when it was written, behind headers that
    // were still to be returned; it is the head only now. When it begins a loop, the loop's
    // passes start with it, as they do for a header that finds the queue empty.
    WAVEHDR head;
    if (queueHead != nullptr && queueHead == currentHeader && ReadHeader(queueHead, &head) &&
        (head.dwFlags & WHDR_BEGINLOOP))
        loopsLeft = head.dwLoops;
    Release();
    return MMSYSERR_NOERROR;
}

MMRESULT ResamplingStream::Reset() {
    // A reference across the restart too: a client that closed the stream from a callback
    // of the reset may have left this one as the last.
    AddRef();
    OutputStream::Reset();
    Restart();
    Release();
    return MMSYSERR_NOERROR;
}

BYTE* ResamplingStream::FillFromQueue(BYTE* out, BYTE* out_end, BYTE* mixed_end) {
    if (!running || currentHeader == nullptr) return out;
    // Whether the walk moved on (a source frame read or an output frame given) since the
    // loop last went back to its first header. A loop whose whole pass does neither
    // (headers without data, or with data that cannot be read) would walk for ever here
    // with the device lock held; such a pass ends the loop as a break does, which plays
    // the same nothing and returns its headers. A pass that only reads counts: above the
    // output rate a short pass may read all its frames before the next output frame.
    bool pass_moved = true;
    while (out < out_end) {
        // (A header may have no data at all; the current header, not the read pointer,
        // says whether there is anything left to walk.)
        while (readPtr >= readEnd) {
            const bool looping = loopsLeft >= 2;
            if (looping) SkipWholeLoopPasses();
            NextBuffer();
            if (currentHeader == nullptr) return out;
            if (looping && currentHeader == queueHead) {  // back at the loop's first header
                if (!pass_moved) loopsLeft = 0;
                pass_moved = false;
            }
        }
        const LONG saved_phase = phase;
        const LONG saved_samples[4] = {prevLeft, prevRight, curLeft, curRight};
        const DWORD saved_consumed = bytesConsumed;
        const BYTE* const saved_read = readPtr;
        BYTE* const filled = ResampleInto(out, out_end, mixed_end);
        if (filled < out_end && readableEnd < readEnd) {
            // The renderer needed a frame that cannot be read: the rest of this header is
            // skipped, and the stream goes on from where it was before this call.
            phase = saved_phase;
            prevLeft = saved_samples[0];
            prevRight = saved_samples[1];
            curLeft = saved_samples[2];
            curRight = saved_samples[3];
            bytesConsumed = saved_consumed;
            readPtr = readEnd;
            continue;
        }
        if (filled != out || readPtr != saved_read) pass_moved = true;
        out = filled;
    }
    return out;
}

MMRESULT OutputStream::GetPosition(LPMMTIME caller_time) {
    UINT type = 0;
    if (!LoadField(caller_time, offsetof(MMTIME, wType), &type)) return kCallerFault;
    const uint64_t bytes = bytesConsumed;
    DWORD value = bytesConsumed;
    switch (type) {
        case TIME_MS:
            if (format.nAvgBytesPerSec != 0)
                value = static_cast<DWORD>(bytes * 1000 / format.nAvgBytesPerSec);
            else
                type = TIME_BYTES;
            break;
        case TIME_SAMPLES:
            value = static_cast<DWORD>(bytes * 8 /
                                       (uint64_t{format.wBitsPerSample} * format.nChannels));
            break;
        case TIME_BYTES:
            break;
        default:
            type = TIME_BYTES;
            break;
    }
    if (!StoreField(caller_time, offsetof(MMTIME, wType), type) ||
        !StoreField(caller_time, offsetof(MMTIME, u), value))
        return kCallerFault;
    return MMSYSERR_NOERROR;
}

}  // namespace sonicbay
