// The wide renderers: the plain steps of renderers.h, eight output frames per block.
#include "audio/wave/renderers_wide.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <atomic>
#include <cstddef>

// Every function here that takes or returns a vector is built for AVX2 and only called from
// one that is: GCC's note that such a value would cross a function boundary without AVX
// does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace sonicbay::render {
namespace {

constexpr int kBlockFrames = 8;
constexpr ptrdiff_t kBlockSamples = 2 * kBlockFrames;
// Larger steps read so many source frames per output frame that the plain steps do
// as well; below it a block's phases stay far inside 31 bits.
constexpr LONG kMaxWideStep = LONG{1} << 20;

#define WIDE __attribute__((target("avx2"))) inline

WIDE __m256i Low16(__m256i x) {
    return _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16);
}
WIDE __m256i High16(__m256i x) {
    return _mm256_srai_epi32(x, 16);
}
// An unsigned 8-bit sample in byte `byte` of each lane, as a 16-bit sample value.
template <int byte>
WIDE __m256i Byte8(__m256i x) {
    const __m256i b = _mm256_and_si256(_mm256_srli_epi32(x, 8 * byte), _mm256_set1_epi32(0xFF));
    return _mm256_slli_epi32(_mm256_sub_epi32(b, _mm256_set1_epi32(128)), 8);
}

// The pair of source frames each lane interpolates between.
struct Pairs {
    __m256i prev_l, cur_l, prev_r, cur_r;
};

// How a block reads its pairs: each lane's previous frame is frame `index` from the read
// pointer (-2 at the least). `kOverread` frames past a lane's current frame are read too.
template <typename Format>
struct Wide;

template <>
struct Wide<Mono16> {
    static constexpr uint32_t kOverread = 0;
    WIDE static Pairs Read(const BYTE* p, __m256i index) {
        const __m256i both = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p), index, 2);
        return {Low16(both), High16(both), _mm256_setzero_si256(), _mm256_setzero_si256()};
    }
    // With a step of at most one frame, a block's pairs lie among the 17 frames from the
    // read pointer - 2 on: every pair is one 32-bit word of the 16 frames from there, or of
    // the 16 from one frame further.
    static constexpr bool kNear = true;
    static constexpr uint32_t kNearFrames = 15;  // readable from the read pointer on
    WIDE static Pairs ReadNear(const BYTE* p, __m256i index) {
        const BYTE* base = p - 4;
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 2));
        const __m256i word = _mm256_srli_epi32(index, 1);
        const __m256i is_odd = _mm256_slli_epi32(index, 31);  // the sign bit selects
        const __m256i both = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, word)),
                             _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(odd, word)),
                             _mm256_castsi256_ps(is_odd)));
        return {Low16(both), High16(both), _mm256_setzero_si256(), _mm256_setzero_si256()};
    }
};
template <>
struct Wide<Stereo16> {
    static constexpr uint32_t kOverread = 0;
    WIDE static Pairs Read(const BYTE* p, __m256i index) {
        const auto* base = reinterpret_cast<const int*>(p);
        const __m256i prev = _mm256_i32gather_epi32(base, index, 4);
        const __m256i cur = _mm256_i32gather_epi32(base + 1, index, 4);
        return {Low16(prev), Low16(cur), High16(prev), High16(cur)};
    }
    // With a step of at most one frame, a block's pairs lie among the 16 frames from the
    // read pointer - 2 on: frame n of them is lane n of the first eight or of the next.
    static constexpr bool kNear = true;
    static constexpr uint32_t kNearFrames = 14;
    WIDE static __m256i Pick(__m256i first, __m256i next, __m256i n) {
        const __m256i in_next = _mm256_slli_epi32(n, 28);  // bit 3 to the sign bit
        return _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(first, n)),
                             _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(next, n)),
                             _mm256_castsi256_ps(in_next)));
    }
    WIDE static Pairs ReadNear(const BYTE* p, __m256i index) {
        const auto* base = reinterpret_cast<const __m256i*>(p - 8);
        const __m256i first = _mm256_loadu_si256(base);
        const __m256i next = _mm256_loadu_si256(base + 1);
        const __m256i prev = Pick(first, next, index);
        const __m256i cur = Pick(first, next, _mm256_add_epi32(index, _mm256_set1_epi32(1)));
        return {Low16(prev), Low16(cur), High16(prev), High16(cur)};
    }
};
template <>
struct Wide<Mono8> {
    static constexpr bool kNear = false;
    static constexpr uint32_t kOverread = 2;  // a lane reads four bytes for its two
    WIDE static Pairs Read(const BYTE* p, __m256i index) {
        const __m256i bytes = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p), index, 1);
        return {Byte8<0>(bytes), Byte8<1>(bytes), _mm256_setzero_si256(), _mm256_setzero_si256()};
    }
};
template <>
struct Wide<Stereo8> {
    static constexpr bool kNear = false;
    static constexpr uint32_t kOverread = 0;
    WIDE static Pairs Read(const BYTE* p, __m256i index) {
        const __m256i bytes = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p), index, 2);
        return {Byte8<0>(bytes), Byte8<2>(bytes), Byte8<1>(bytes), Byte8<3>(bytes)};
    }
};

// One channel of eight frames: u, then w = (u * G) >> 16, then y = (w * V) >> 4.
WIDE __m256i Channel(__m256i prev, __m256i cur, __m256i phase, __m256i gain, __m256i over) {
    const __m256i delta = _mm256_mullo_epi32(_mm256_sub_epi32(cur, prev), phase);
    const __m256i u = _mm256_add_epi32(prev, _mm256_srai_epi32(delta, 15));
    const __m256i w = _mm256_srai_epi32(_mm256_mullo_epi32(u, gain), 16);
    return _mm256_srai_epi32(_mm256_mullo_epi32(w, over), 4);
}

WIDE __m256i Saturate16(__m256i x) {
    return _mm256_min_epi32(_mm256_max_epi32(x, _mm256_set1_epi32(-32768)),
                            _mm256_set1_epi32(32767));
}

}  // namespace

namespace {
std::atomic<bool> g_wide_allowed{true};
}  // namespace

bool HaveWideVectors() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have && g_wide_allowed.load(std::memory_order_relaxed);
}

void AllowWideVectors(bool allowed) {
    g_wide_allowed.store(allowed, std::memory_order_relaxed);
}

template <typename Format>
__attribute__((target("avx2"))) int16_t* RenderWide(State& s, int16_t* out, int16_t* out_end,
                                                    const int16_t* mixed_end) {
    const LONG step = s.step;
    if (step < 0 || step > kMaxWideStep) return RenderPlain<Format>(s, out, out_end, mixed_end);
    constexpr ptrdiff_t kFrame = Format::kFrameBytes;

    // Frame by frame until two source frames of this buffer have been read: from then on
    // the pair before a block is the buffer's own last two frames read.
    const BYTE* const first = s.read;
    while (out < out_end && s.read - first < 2 * kFrame) {
        int16_t* const next = RenderPlain<Format>(s, out, out + 2, mixed_end);
        if (next == out) return out;
        out = next;
    }

    if (out_end - out >= kBlockSamples) {
        const BYTE* p = s.read;
        uint32_t readable = static_cast<uint32_t>((s.limit - p) / kFrame);
        LONG phase = s.phase;
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i lane_steps = _mm256_mullo_epi32(lane, _mm256_set1_epi32(step));
        const __m256i gain = _mm256_set1_epi32(s.gain);
        const __m256i over = _mm256_set1_epi32(s.overGain);
        const __m256i fraction = _mm256_set1_epi32(kPhaseOne - 1);
        const __m256i two = _mm256_set1_epi32(2);
        const __m256i low_half = _mm256_set1_epi32(0xFFFF);

        bool near = false;
        if constexpr (Wide<Format>::kNear) near = step <= kPhaseOne;
        while (out_end - out >= kBlockSamples) {
            const LONG last_phase = phase + (kBlockFrames - 1) * step;
            const uint32_t last_read = static_cast<uint32_t>(last_phase) >> 15;
            if (last_read + Wide<Format>::kOverread > readable) break;

            const __m256i t = _mm256_add_epi32(_mm256_set1_epi32(phase), lane_steps);
            const __m256i at = _mm256_and_si256(t, fraction);
            const __m256i index = _mm256_sub_epi32(_mm256_srli_epi32(t, 15), two);
            Pairs pair;
            if constexpr (Wide<Format>::kNear) {
                if (near && readable >= Wide<Format>::kNearFrames)
                    pair = Wide<Format>::ReadNear(p, _mm256_srli_epi32(t, 15));
                else
                    pair = Wide<Format>::Read(p, index);
            } else {
                pair = Wide<Format>::Read(p, index);
            }
            const __m256i y_l = Channel(pair.prev_l, pair.cur_l, at, gain, over);
            const __m256i y_r =
                Format::kStereo ? Channel(pair.prev_r, pair.cur_r, at, gain, over) : y_l;

            // Frames below mixed end add what is there; a block may straddle it.
            __m256i there = _mm256_setzero_si256();
            const ptrdiff_t below = mixed_end > out ? (mixed_end - out) / 2 : 0;
            if (below > 0) {
                there = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out));
                if (below < kBlockFrames)
                    there = _mm256_and_si256(
                        there, _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(below)), lane));
            }
            __m256i left, right;
            if (!Format::kStereo && below == 0) {
                left = right = Saturate16(y_l);  // nothing to add: both channels alike
            } else {
                left = Saturate16(_mm256_add_epi32(y_l, Low16(there)));
                right = Saturate16(_mm256_add_epi32(y_r, High16(there)));
            }
            const __m256i frames =
                _mm256_or_si256(_mm256_and_si256(left, low_half), _mm256_slli_epi32(right, 16));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), frames);

            p += static_cast<ptrdiff_t>(last_read) * kFrame;
            readable -= last_read;
            phase = (last_phase & (kPhaseOne - 1)) + step;
            out += kBlockSamples;
        }
        if (p != s.read) {
            s.read = p;
            Format::Decode(p - 2 * kFrame, s.prevLeft, s.prevRight);
            Format::Decode(p - kFrame, s.curLeft, s.curRight);
        }
        s.phase = phase;
    }
    return RenderPlain<Format>(s, out, out_end, mixed_end);
}

template int16_t* RenderWide<Mono8>(State&, int16_t*, int16_t*, const int16_t*);
template int16_t* RenderWide<Mono16>(State&, int16_t*, int16_t*, const int16_t*);
template int16_t* RenderWide<Stereo8>(State&, int16_t*, int16_t*, const int16_t*);
template int16_t* RenderWide<Stereo16>(State&, int16_t*, int16_t*, const int16_t*);

}  // namespace sonicbay::render

#endif  // __x86_64__
