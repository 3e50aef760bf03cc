// The renderers eight output frames at a time with 256-bit integer vectors (x86-64 with
// AVX2, chosen at run time), giving the same frames and the same state as the plain steps.
//
// For output frame j of a block, with T = phase + j * step, the steps have read T >> 15
// source frames since the block began and interpolate at the phase T & 0x7FFF between the
// last two of them. So a block needs no loop over source frames: each lane finds its own
// pair at read pointer + (T >> 15) - 2 and - 1, and the block moves the read pointer by
// the frames its last lane read. Blocks run only where every lane's frames lie within the
// readable data and the last two frames read before the block are in the buffer itself;
// the plain steps do the frames around them.
#pragma once

#include <cstdint>

#include "audio/wave/renderers.h"

namespace sonicbay::render {

#if defined(__x86_64__)
// True when the processor has AVX2 and the wide renderers are allowed.
bool HaveWideVectors();
// Tests compare both ways on one machine: false makes every renderer take the plain steps.
void AllowWideVectors(bool allowed);
template <typename Format>
__attribute__((target("avx2"))) int16_t* RenderWide(State& s, int16_t* out, int16_t* out_end,
                                                    const int16_t* mixed_end);
#endif

}  // namespace sonicbay::render
