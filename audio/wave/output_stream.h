// SonicBay's output streams: one object per open wave handle. A stream queues the client's
// wave headers and plays them in place, converting its PCM format to 16-bit stereo at the
// output rate by linear interpolation, scaled by its gain and the device's over-gain.
//
// `OutputStream` is the abstract base; `ResamplingStream` is what the four concrete
// classes share (open, reset, the queue walk and the playback rate); `Mono8Stream`,
// `Mono16Stream`, `Stereo8Stream` and `Stereo16Stream` differ only in how they read a
// source frame. Virtual operations are declared in slot order. Every operation runs with
// AudioHardware's deviceLock held.
//
//   OutputStream* stream = device.CreateStream(&descriptor);
//   stream->OpenWave(&device, &descriptor, 0);      // MM_WOM_OPEN, running, queue empty
//   stream->WriteBuffer(header);                     // starts the output
//   stream->AddRef(); stream->FillFromQueue(out, end, mixed); stream->Release();
#pragma once

#include "audio/wave/output_device.h"
#include "ce/mmsystem.h"
#include "ce/types.h"

namespace sonicbay {

// Resampling step and phase have 15 fraction bits: 0x8000 is one source frame.
constexpr LONG kPhaseOne = 0x8000;
// A stream's phase after open: the first output frame lies 1/64 past the first pair.
constexpr LONG kOpenPhase = 0x200;
// Playback rate is 16.16: 0x10000 is normal speed.
constexpr DWORD kNormalPlaybackRate = 0x10000;
// Gain multiplier has 16 fraction bits: 65536 is unity.
constexpr LONG kUnityGain = 65536;
// The largest step: the phase (below one frame plus one step) stays within 31 bits.
constexpr LONG kMaxStep = 0x7FFFFFFF - kPhaseOne;
// The smallest step, 1/32768 of a source frame per output frame. Rates whose step would be
// 0 (a playback rate of 0 or 1, a source rate far below the output rate) play at this one,
// so that the stream still moves through its buffers and every header comes back.
constexpr LONG kMinStep = 1;
// Output frames are two 16-bit samples.
constexpr DWORD kOutputFrameBytes = 4;

class OutputStream : public StreamLink {
  public:
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // Stream objects come from the platform's local heap, so an allocation failure gives
    // null (MMSYSERR_NOMEM) instead of an exception.
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // ---- Virtual operations, in slot order ----
    virtual ~OutputStream() = default;                                                  // 0
    virtual MMRESULT OpenWave(OutputDevice* owner, const WAVEOPENDESC* descriptor,      // 1
                              DWORD flags);
    virtual MMRESULT CloseWave();                                                        // 2
    // The position in the unit the caller's MMTIME asks for; 0 or kCallerFault.
    virtual MMRESULT GetPosition(LPMMTIME caller_time);                                  // 3
    virtual MMRESULT Restart();                                                          // 4
    virtual MMRESULT Pause();                                                            // 5
    virtual MMRESULT Reset();                                                            // 6
    // Fills output frames from the queue; returns the first frame it did not fill.
    virtual BYTE* FillFromQueue(BYTE* out, BYTE* out_end, BYTE* mixed_end) = 0;          // 7
    virtual void NotifyDone(LPWAVEHDR header);                                          // 8
    virtual void NotifyOpen();                                                           // 9
    virtual void NotifyClose();                                                          // 10
    // WODM_WRITE: 0, WAVERR_UNPREPARED, WAVERR_STILLPLAYING (already queued) or
    // kCallerFault.
    virtual MMRESULT WriteBuffer(LPWAVEHDR caller_header);                               // 11
    virtual void RecomputeGain();                                                        // 12

    // ---- References ----
    LONG AddRef();
    // Drops a reference; at zero the stream leaves the device's list and is destroyed.
    LONG Release();

    // ---- Buffer queue ----
    MMRESULT BreakLoop();
    // Moves to the next header when the current one is used up; returns the new read
    // pointer (null when there is nothing more to play, or the next header has no data).
    const BYTE* NextBuffer();

    // ---- Gain and step ----
    // The gain multiplier for `volume` in this stream's gain class.
    LONG Attenuate(DWORD volume) const;
    // Stores the playback rate (32 bits) at the caller's destination; 0 or kCallerFault.
    MMRESULT GetPlaybackRate(PDWORD caller_destination) const;
    void RecomputeStep();

    // True once CloseWave has succeeded: the handle is no longer open, although the stream
    // lives on until its last reference goes.
    bool Closed() const { return closed; }
    // Bytes of one source frame.
    DWORD SourceFrameBytes() const;

    // ---- Fields, in order ----
    LONG refCount = 0;
    DWORD running = 0;
    HWAVE waveHandle = nullptr;
    DWORD_PTR callback = 0;
    DWORD_PTR callbackInstance = 0;
    WAVEFORMATEX format{};
    LPWAVEHDR queueHead = nullptr;
    LPWAVEHDR currentHeader = nullptr;
    LPWAVEHDR queueTail = nullptr;
    const BYTE* readPtr = nullptr;
    const BYTE* readEnd = nullptr;
    DWORD bytesConsumed = 0;
    OutputDevice* device = nullptr;
    DWORD loopsLeft = 0;
    DWORD volume = 0;
    DWORD gainClass = 0;
    LONG gain = 0;
    LONG overGain = 0;
    LONG step = 0;
    DWORD playbackRate = 0;
    LONG prevLeft = 0;
    LONG prevRight = 0;
    LONG curLeft = 0;
    LONG curRight = 0;
    LONG phase = 0;

  protected:
    OutputStream() = default;

    // Makes `header` (a copy of it in `copy`) the current one: the read range covers its
    // whole source frames, and the part that can be read is found once, here.
    void MakeCurrent(LPWAVEHDR header, const WAVEHDR& copy);
    // No current header: nothing to read.
    void ClearCurrent();
    // Marks a header returned (WHDR_DONE, not WHDR_INQUEUE) and sends MM_WOM_DONE.
    void ReturnHeader(LPWAVEHDR header);
    // Takes the head off the queue and returns it; false when the head could no longer be
    // read, and the queue was dropped.
    bool ReturnHead();
    // Forgets the queue and any loop running in it; used when a queued header can no
    // longer be read, so its link to the next one is lost.
    void DropQueue();
    // Sends one callback message, when the stream has a callback.
    void Notify(UINT message, DWORD_PTR param1);
    // At the end of a loop's last header, with the phase asking for more source frames
    // than the loop holds, counts whole passes of the loop as played (position, phase and
    // passes left) instead of walking them; the passes that follow read at least two
    // frames before the next output frame, so they set the samples as the walk would.
    void SkipWholeLoopPasses();

    // End of the part of the current header's data that could be read when it became
    // current (readEnd when all of it).
    const BYTE* readableEnd = nullptr;
    bool closed = false;
};

// What the four concrete stream classes share: their open, reset, queue walk and playback
// rate, and the renderer each one supplies.
class ResamplingStream : public OutputStream {
  public:
    MMRESULT OpenWave(OutputDevice* owner, const WAVEOPENDESC* descriptor,
                      DWORD flags) override;                                   // 1
    MMRESULT Reset() override;                                                 // 6
    BYTE* FillFromQueue(BYTE* out, BYTE* out_end, BYTE* mixed_end) override;   // 7
    virtual MMRESULT SetPlaybackRate(DWORD rate);                              // 13
    // Renders from the current header's data into the output range: adds to frames below
    // `mixed_end`, overwrites the others. Stops when the range is full or a source frame
    // is needed and none is left before the readable end; returns the end of the frames
    // it wrote.
    virtual BYTE* ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) = 0;  // 14

  protected:
    ResamplingStream() = default;
    // The renderer over one source frame format (renderers.h).
    template <typename Format>
    BYTE* Render(BYTE* out, BYTE* out_end, BYTE* mixed_end);
};

class Mono8Stream final : public ResamplingStream {
  public:
    BYTE* ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) override;
};
class Mono16Stream final : public ResamplingStream {
  public:
    BYTE* ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) override;
};
class Stereo8Stream final : public ResamplingStream {
  public:
    BYTE* ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) override;
};
class Stereo16Stream final : public ResamplingStream {
  public:
    BYTE* ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) override;
};

// The 64 gain steps: entry i = floor(65536 * e^(-5i/63)), unity down to about -43.4 dB.
inline constexpr LONG AttenuationTable[64] = {
    65536, 60535, 55917, 51650, 47709, 44069, 40707, 37601,  //
    34732, 32082, 29634, 27373, 25285, 23355, 21573, 19927,  //
    18407, 17003, 15705, 14507, 13400, 12378, 11433, 10561,  //
    9755,  9011,  8323,  7688,  7102,  6560,  6059,  5597,   //
    5170,  4775,  4411,  4074,  3763,  3476,  3211,  2966,   //
    2740,  2531,  2337,  2159,  1994,  1842,  1702,  1572,   //
    1452,  1341,  1239,  1144,  1057,  976,   902,   833,    //
    769,   710,   656,   606,   560,   517,   478,   441,    //
};

// The step for a source rate at a playback rate (16.16) and an output rate reciprocal
// (floor(2^32 / rate) + 1): ((rate * playback) * reciprocal) >> 33, the product formed
// wide enough to be exact, from kMinStep to kMaxStep.
LONG StepFor(DWORD samples_per_sec, DWORD playback_rate, DWORD rate_reciprocal);

}  // namespace sonicbay
