// The renderer shared by the four stream classes, over the way each reads a source frame.
// Internal to the stream half; the benchmark drives it too.
//
//   render::State state = render::Load(stream);
//   int16_t* end = render::RenderFrames<render::Stereo16>(state, out, out_end, mixed_end);
//   render::Store(stream, state);
#pragma once

#include <cstdint>

#include "audio/wave/output_stream.h"
#include "ce/types.h"

namespace sonicbay::render {

// A stream's renderer state, held in locals for one call.
struct State {
    LONG step;
    LONG gain;      // G, 16 fraction bits
    LONG overGain;  // V, 4 fraction bits
    LONG phase;
    LONG prevLeft, prevRight, curLeft, curRight;
    const BYTE* read;   // next source frame
    const BYTE* limit;  // end of the data that may be read
};

// Source frame formats: bytes per frame, channels, and the decoding to 16-bit samples
// (8-bit samples are unsigned around 128; 16-bit ones are little-endian).
inline LONG Decode8(BYTE b) {
    return (static_cast<LONG>(b) - 128) * 256;
}
inline LONG Decode16(const BYTE* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
struct Mono8 {
    static constexpr DWORD kFrameBytes = 1;
    static constexpr bool kStereo = false;
    static void Decode(const BYTE* p, LONG& left, LONG&) { left = Decode8(p[0]); }
};
struct Mono16 {
    static constexpr DWORD kFrameBytes = 2;
    static constexpr bool kStereo = false;
    static void Decode(const BYTE* p, LONG& left, LONG&) { left = Decode16(p); }
};
struct Stereo8 {
    static constexpr DWORD kFrameBytes = 2;
    static constexpr bool kStereo = true;
    static void Decode(const BYTE* p, LONG& left, LONG& right) {
        left = Decode8(p[0]);
        right = Decode8(p[1]);
    }
};
struct Stereo16 {
    static constexpr DWORD kFrameBytes = 4;
    static constexpr bool kStereo = true;
    static void Decode(const BYTE* p, LONG& left, LONG& right) {
        left = Decode16(p);
        right = Decode16(p + 2);
    }
};

inline int16_t Saturate(LONG sample) {
    return static_cast<int16_t>(sample < -32768 ? -32768 : (sample > 32767 ? 32767 : sample));
}

// One channel of one output frame: interpolate, apply G, apply V.
inline LONG Scale(LONG previous, LONG current, LONG phase, LONG gain, LONG over_gain) {
    const LONG u = previous + (((current - previous) * phase) >> 15);
    const LONG w = (u * gain) >> 16;
    return (w * over_gain) >> 4;
}

// The renderer step by step, one output frame at a time. Stops when the output is full
// or a source frame is needed and none is left before `limit`.
template <typename Format>
int16_t* RenderPlain(State& s, int16_t* out, int16_t* out_end, const int16_t* mixed_end) {
    LONG phase = s.phase;
    LONG prev_l = s.prevLeft, prev_r = s.prevRight, cur_l = s.curLeft, cur_r = s.curRight;
    const BYTE* read = s.read;
    const BYTE* const limit = s.limit;
    while (out < out_end) {
        while (phase >= kPhaseOne) {
            if (static_cast<uintptr_t>(limit - read) < Format::kFrameBytes) goto done;
            prev_l = cur_l;
            prev_r = cur_r;
            Format::Decode(read, cur_l, cur_r);
            read += Format::kFrameBytes;
            phase -= kPhaseOne;
        }
        {
            const LONG y_l = Scale(prev_l, cur_l, phase, s.gain, s.overGain);
            const LONG y_r =
                Format::kStereo ? Scale(prev_r, cur_r, phase, s.gain, s.overGain) : y_l;
            phase += s.step;
            LONG left = y_l, right = y_r;
            if (out < mixed_end) {
                left += out[0];
                right += out[1];
            }
            out[0] = Saturate(left);
            out[1] = Saturate(right);
            out += 2;
        }
    }
done:
    s.phase = phase;
    s.prevLeft = prev_l;
    s.prevRight = prev_r;
    s.curLeft = cur_l;
    s.curRight = cur_r;
    s.read = read;
    return out;
}

// The renderer: the fast path where it applies, the plain steps elsewhere; both give the
// same frames and the same state.
template <typename Format>
int16_t* RenderFrames(State& s, int16_t* out, int16_t* out_end, const int16_t* mixed_end);

inline State Load(const OutputStream& stream, const BYTE* limit) {
    return State{stream.step,     stream.gain,      stream.overGain, stream.phase,
                 stream.prevLeft, stream.prevRight, stream.curLeft,  stream.curRight,
                 stream.readPtr,  limit};
}

}  // namespace sonicbay::render
