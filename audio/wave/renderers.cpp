// The four renderers: a stream's source frames decoded to 16-bit samples, resampled to
// the output rate by linear interpolation with a 15-bit phase, scaled by the stream's
// gain (16 fraction bits) and the over-gain (4 fraction bits), and written to, or added
// to, the output's 16-bit stereo frames with saturation once per frame.
//
// Per output frame and channel, in signed 32-bit arithmetic with arithmetic shifts:
//   u = previous + (((current - previous) * phase) >> 15)
//   w = (u * G) >> 16
//   y = (w * V) >> 4
// and the phase advances by the step after it was used; a new source frame is read
// whenever the phase reaches one frame (0x8000).
#include "audio/wave/renderers.h"

#include "audio/wave/renderers_wide.h"

#include "audio/wave/output_stream.h"

namespace sonicbay {

template <typename Format>
BYTE* ResamplingStream::Render(BYTE* out, BYTE* out_end, BYTE* mixed_end) {
    // The step is read once: the output rate may change it between calls.
    render::State state = render::Load(*this, readableEnd);
    int16_t* const end = render::RenderFrames<Format>(
        state, reinterpret_cast<int16_t*>(out), reinterpret_cast<int16_t*>(out_end),
        reinterpret_cast<const int16_t*>(mixed_end));
    bytesConsumed += static_cast<DWORD>(state.read - readPtr);
    readPtr = state.read;
    phase = state.phase;
    prevLeft = state.prevLeft;
    prevRight = state.prevRight;
    curLeft = state.curLeft;
    curRight = state.curRight;
    return reinterpret_cast<BYTE*>(end);
}

namespace render {

template <typename Format>
int16_t* RenderFrames(State& s, int16_t* out, int16_t* out_end, const int16_t* mixed_end) {
#if defined(__x86_64__)
    if (HaveWideVectors()) return RenderWide<Format>(s, out, out_end, mixed_end);
#endif
    return RenderPlain<Format>(s, out, out_end, mixed_end);
}

template int16_t* RenderFrames<Mono8>(State&, int16_t*, int16_t*, const int16_t*);
template int16_t* RenderFrames<Mono16>(State&, int16_t*, int16_t*, const int16_t*);
template int16_t* RenderFrames<Stereo8>(State&, int16_t*, int16_t*, const int16_t*);
template int16_t* RenderFrames<Stereo16>(State&, int16_t*, int16_t*, const int16_t*);

}  // namespace render

BYTE* Mono8Stream::ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) {
    return Render<render::Mono8>(out, out_end, mixed_end);
}

BYTE* Mono16Stream::ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) {
    return Render<render::Mono16>(out, out_end, mixed_end);
}

BYTE* Stereo8Stream::ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) {
    return Render<render::Stereo8>(out, out_end, mixed_end);
}

BYTE* Stereo16Stream::ResampleInto(BYTE* out, BYTE* out_end, BYTE* mixed_end) {
    return Render<render::Stereo16>(out, out_end, mixed_end);
}

}  // namespace sonicbay
