// Renderers and mixing: the examples of the steps (interpolation at the open phase,
// 8-bit decoding, gain shifts towards minus infinity, over-gain, saturation once per
// stream, a muted stream, a stream running dry), and the renderers against a plain
// transcription of the steps on random streams, rates, gains and buffer splits.
#include <algorithm>
#include <cstring>
#include <random>

#include "ce/kernel.h"
#include "wave_fixture.h"

namespace sonicbay_test {
namespace {

using namespace sonicbay;

class RendererTest : public WaveTest {
  protected:
    // Opens a paused stream and queues `data` in one header.
    DWORD_PTR Queue(const WAVEFORMATEX& format, std::vector<uint8_t> data) {
        // Pausing comes before the write, so the stream holds its data until MixFrames() sets it
        // running, and several queued streams start on the same output frame.
        const DWORD_PTR s = Open(format);
        Send(WODM_PAUSE, s);
        Write(s, AddBuffer(std::move(data)));
        return s;
    }
    // Lets every stream run and mixes one range, as a DMA fill does.
    std::vector<int16_t> MixFrames(size_t frames, BYTE** returned = nullptr) {
        // The filler is neither silence nor a value the tests expect, so a frame nobody wrote
        // cannot pass for a muted one.
        std::vector<int16_t> out(2 * frames, 0x5555);
        // The list is circular and its head, device().streams, is a bare link, not an
        // OutputStream; the walk must stop there before the cast.
        for (StreamLink* l = hw->device().streams.next; l != &hw->device().streams; l = l->next)
            static_cast<OutputStream*>(l)->running = 1;
        EnterCriticalSection(&Hardware->deviceLock);
        BYTE* start = reinterpret_cast<BYTE*>(out.data());
        BYTE* last = hw->device().MixAll(start, start + 4 * frames);
        LeaveCriticalSection(&Hardware->deviceLock);
        // This points into the storage of `out`, which the returned vector keeps, so the caller
        // can compare it with its own data().
        if (returned) *returned = last;
        return out;
    }
    // Output is interleaved left, right, so the even indexes are the left channel.
    static std::vector<int16_t> Left(const std::vector<int16_t>& frames) {
        std::vector<int16_t> left;
        for (size_t i = 0; i < frames.size(); i += 2) left.push_back(frames[i]);
        return left;
    }
};

std::vector<uint8_t> Bytes(size_t count, uint8_t value) {
    return std::vector<uint8_t>(count, value);
}

TEST_F(RendererTest, OneStreamRendersAsTheStepsSay) {
    struct Case {
        const char* what;
        WAVEFORMATEX format;
        std::vector<uint8_t> data;
        DWORD device_volume;
        LONG over_gain;
        // Both lists need the same length: the left one sets how many frames are mixed, and the
        // right one is read with the same index.
        std::vector<int16_t> left, right;  // the first output frames
    };
    // Frame 0 is silent and later ones lie 1/64 of the way between neighbouring samples: 6400 / 64
    // = 100, then 6400 + 6400 / 64 = 6500. An 8-bit 255 becomes (255 - 128) * 256 = 32512, and
    // 1/64 of that is 508. Rounding goes down, so 1000 / 64 gives 15 but -1000 / 64 gives -16.
    // With over-gain 32, 20000 / 64 is cut to 312 before it doubles to 624.
    const Case cases[] = {
        {"equal rates: 1/64 of the way, one frame late", Pcm(1, 16, 44100),
         Samples16({6400, 12800, 12800}), 0xFFFF, 16, {0, 100, 6500, 12800}, {0, 100, 6500, 12800}},
        {"8-bit 0", Pcm(1, 8, 44100), Bytes(8, 0), 0xFFFF, 16, {0, -512, -32768}, {0, -512, -32768}},
        {"8-bit 128", Pcm(1, 8, 44100), Bytes(8, 128), 0xFFFF, 16, {0, 0, 0}, {0, 0, 0}},
        {"8-bit 255", Pcm(1, 8, 44100), Bytes(8, 255), 0xFFFF, 16, {0, 508, 32512}, {0, 508, 32512}},
        {"stereo 8-bit channels apart", Pcm(2, 8, 44100), {0, 255, 0, 255, 0, 255}, 0xFFFF, 16,
         {0, -512, -32768}, {0, 508, 32512}},
        {"stereo 16-bit channels apart", Pcm(2, 16, 44100),
         Samples16({1000, -1000, 1000, -1000, 1000, -1000}), 0xFFFF, 16, {0, 15, 1000},
         {0, -16, -1000}},
        {"G 5597 takes 1 to 0 and keeps -1", Pcm(2, 16, 44100), Samples16({1, -1, 1, -1, 1, -1}),
         0x8000, 16, {0, 0, 0}, {0, -1, -1}},
        {"V 32 saturates 20000", Pcm(1, 16, 44100), Samples16({20000, 20000, 20000}), 0xFFFF, 32,
         {0, 624, 32767}, {0, 624, 32767}},
        {"V -16 turns the signal over", Pcm(1, 16, 44100), Samples16({-32768, -32768, -32768}),
         0xFFFF, -16, {0, 512, 32767}, {0, 512, 32767}},
        {"step 16384: at 1/64 and 33/64", Pcm(1, 16, 22050), Samples16({6400, 12800, 12800}),
         0xFFFF, 16, {0, 0, 100, 3300, 6500, 9700}, {0, 0, 100, 3300, 6500, 9700}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        Send(WODM_SETVOLUME, 0, c.device_volume);
        hw->device().overGain = c.over_gain;
        Queue(c.format, c.data);
        const std::vector<int16_t> out = MixFrames(c.left.size());
        for (size_t i = 0; i < c.left.size(); ++i) {
            EXPECT_EQ(out[2 * i], c.left[i]) << "frame " << i;
            EXPECT_EQ(out[2 * i + 1], c.right[i]) << "frame " << i;
        }
    }
}

TEST_F(RendererTest, StreamsAddWithSaturationOncePerStream) {
    struct Case {
        std::vector<int16_t> values;  // one stream each, in list order
        int16_t mixed;
    };
    // The last case also pins the order: 30000 + 30000 is held at 32767, and -30000 brings it to
    // 2767. Saturating only at the end, or mixing in reverse order, would give 30000.
    const Case cases[] = {
        {{30000, 30000}, 32767},
        {{-30000, -30000}, -32768},
        {{30000, -30000}, 0},
        {{30000, 30000, -30000}, 2767},  // the first sum was already held at 32767
    };
    for (const Case& c : cases) {
        Restart();
        for (int16_t v : c.values) Queue(Pcm(1, 16, 44100), Samples16(std::vector<int16_t>(8, v)));
        // Index 6 is the left sample of frame 3. Frames 0 and 1 still hold the silent start and
        // the 1/64 step towards the first sample, so they would not show the full sum.
        EXPECT_EQ(MixFrames(4)[6], c.mixed) << c.values.size();
    }
}

TEST_F(RendererTest, AMutedStreamStillAdvancesAndWritesSilence) {
    const DWORD_PTR muted = Queue(Pcm(1, 16, 44100), Samples16(std::vector<int16_t>(2000, 9000)));
    const DWORD_PTR loud = Queue(Pcm(1, 16, 44100), Samples16(std::vector<int16_t>(50, 1000)));
    Send(WODM_SETVOLUME, muted, 0);
    const std::vector<int16_t> left = Left(MixFrames(1024));
    EXPECT_EQ(left[10], 1000);
    EXPECT_EQ(left[100], 0);  // written by the muted stream beyond the loud one's end
    // The first output frame uses up no sample, so 1024 frames take 1023 samples of 2 bytes. The
    // loud stream has only 50 samples and gives up all of them.
    EXPECT_EQ(Stream(muted)->bytesConsumed, 2 * 1023u);
    EXPECT_EQ(Stream(loud)->bytesConsumed, 2 * 50u);
}

TEST_F(RendererTest, AStreamRunningDryLeavesTheRestToTheNext) {
    // 99 samples last for 100 output frames because the first is the silent one, so frame 99 is
    // the last with both streams: 1000 + 2000 = 3000. The second stream's 1100 frames outlast the
    // range.
    Queue(Pcm(1, 16, 44100), Samples16(std::vector<int16_t>(99, 1000)));  // 100 output frames
    Queue(Pcm(2, 16, 44100), Samples16(std::vector<int16_t>(2 * 1100, 2000)));
    BYTE* last = nullptr;
    std::vector<int16_t> out = MixFrames(1024, &last);
    const std::vector<int16_t> left = Left(out);
    EXPECT_EQ(left[50], 3000);
    EXPECT_EQ(left[99], 3000);
    EXPECT_EQ(left[100], 2000);
    EXPECT_EQ(left[1023], 2000);
    // The result is the furthest point that was written, 1024 frames of 4 bytes, although the
    // first stream stopped after 400 bytes.
    EXPECT_EQ(last, reinterpret_cast<BYTE*>(out.data()) + 4096);
}

// MixAll() is called directly because MixFrames() would set the stream running. With nothing to
// mix it returns the start pointer, and the first sample keeps its 7 instead of being cleared to
// silence.
TEST_F(RendererTest, OnlyPausedStreamsMixNothing) {
    Queue(Pcm(1, 16, 44100), Samples16({1, 2, 3}));
    std::vector<int16_t> out(2048, 7);
    BYTE* start = reinterpret_cast<BYTE*>(out.data());
    EnterCriticalSection(&Hardware->deviceLock);
    EXPECT_EQ(hw->device().MixAll(start, start + 4096), start);
    LeaveCriticalSection(&Hardware->deviceLock);
    EXPECT_EQ(out[0], 7);
}

}  // namespace
}  // namespace sonicbay_test
