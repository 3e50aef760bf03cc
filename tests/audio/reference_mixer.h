// A plain transcription of SonicBay's mixing steps, for tests that check the mixer's
// output frame by frame: one stream's queue walk and renderer (source frames decoded,
// phase 0x200 at open, linear interpolation with arithmetic shifts, gain, over-gain,
// saturation once per frame after the stream's contribution is added), on its own copy
// of the stream's headers. Streams are mixed by filling the same output in list order.
//
//   sonicbay_test::ReferenceStream a{1, 8, {header_bytes}};
//   std::vector<int16_t> out(2 * frames);
//   size_t mixed = a.Fill(out.data(), frames, 0, step, 65536, 16);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ce/types.h"

namespace sonicbay_test {

// One stream as the steps describe it, on its own copy of the data.
struct ReferenceStream {
    WORD channels, bits;
    std::vector<std::vector<uint8_t>> headers;
    size_t header = 0, offset = 0;  // the read position
    int32_t phase = 0x200, prev_l = 0, prev_r = 0, cur_l = 0, cur_r = 0;
    uint32_t consumed = 0;

    size_t FrameBytes() const { return channels * bits / 8; }
    // Whether the current header still holds a whole source frame.
    bool HasFrame() const { return offset + FrameBytes() <= headers[header].size(); }
    void ReadFrame(int32_t* l, int32_t* r) {
        const uint8_t* p = headers[header].data() + offset;
        auto s8 = [](uint8_t b) { return (int32_t{b} - 128) << 8; };
        auto s16 = [](const uint8_t* q) { return int32_t{static_cast<int16_t>(q[0] | (q[1] << 8))}; };
        if (bits == 8) {
            *l = s8(p[0]);
            *r = channels == 2 ? s8(p[1]) : *l;
        } else {
            *l = s16(p);
            *r = channels == 2 ? s16(p + 2) : *l;
        }
        offset += FrameBytes();
        consumed += static_cast<uint32_t>(FrameBytes());
    }
    // The queue walk: moves past used-up headers, then renders from the current one until
    // the range is full or it needs a frame the header does not hold. Returns the frames
    // filled.
    size_t Fill(int16_t* out, size_t frames, size_t mixed, int32_t step, int32_t g, int32_t v) {
        size_t n = 0;
        while (n < frames) {
            while (header < headers.size() && !HasFrame()) {
                ++header;
                offset = 0;
            }
            if (header == headers.size()) return n;
            n = Resample(out, n, frames, mixed, step, g, v);
        }
        return n;
    }
    size_t Resample(int16_t* out, size_t n, size_t frames, size_t mixed, int32_t step, int32_t g,
                    int32_t v) {
        for (; n < frames; ++n) {
            while (phase >= 0x8000) {
                if (!HasFrame()) return n;
                prev_l = cur_l;
                prev_r = cur_r;
                ReadFrame(&cur_l, &cur_r);
                phase -= 0x8000;
            }
            int32_t y[2];
            const int32_t prev[2] = {prev_l, prev_r}, cur[2] = {cur_l, cur_r};
            for (int c = 0; c < 2; ++c) {
                const int32_t u = prev[c] + (((cur[c] - prev[c]) * phase) >> 15);
                const int32_t w = (u * g) >> 16;
                y[c] = (w * v) >> 4;
            }
            phase += step;
            for (int c = 0; c < 2; ++c) {
                int32_t x = y[c] + (n < mixed ? out[2 * n + c] : 0);
                out[2 * n + c] = static_cast<int16_t>(std::clamp(x, -32768, 32767));
            }
        }
        return n;
    }
};

}  // namespace sonicbay_test
