// SonicBay as an application plays it: waveOutOpen ... waveOutClose through the device
// manager to the booted driver, the DMA controller moving the mixed halves to the codec,
// all under virtual time. What reached the line output is checked frame by frame against
// a plain transcription of the mixing steps; closing from inside MM_WOM_DONE, a suspend
// in the middle of playback, and streams closing beside a playing one are checked with
// the callbacks and the DMA controller's counts.
#include <deque>
#include <random>

#include "audio/reference_mixer.h"
#include "ce/power.h"
#include "sim/audio/audio_output.h"
#include "sim/audio/pxa27x_dma.h"
#include "tests/audio/hardware/sonicbay_fixture.h"

namespace sonicbay_test {
namespace {

constexpr size_t kHalfFrames = 1024;
// Volume 0x8000 in gain class 0 at full device volume: g = 0x8000, the multiplier is the
// attenuation table's entry 63 - (0x8000 >> 10) = 31.
constexpr int32_t kHalfVolumeGain = 5597;
constexpr int32_t kUnityGain = 65536;
constexpr int32_t kUnityOverGain = 16;

// The resampling step for a stream of `rate` at normal speed: (rate x 0x10000) times the
// output rate's reciprocal floor(2^32 / output) + 1, shifted down by 33.
int32_t StepFor(uint32_t rate, uint32_t output_rate) {
    const uint64_t reciprocal = (uint64_t{1} << 32) / output_rate + 1;
    return static_cast<int32_t>((uint64_t{rate} * 0x10000u * reciprocal) >> 33);
}

// One application stream: its wave-out, its buffers and what its callback was told.
struct Client {
    HWAVEOUT wave = nullptr;
    std::deque<std::vector<uint8_t>> data;
    std::deque<WAVEHDR> headers;
    std::vector<Nanos> done_times;
    int closes = 0;
    // Runs in the callback for each MM_WOM_DONE, after it was counted.
    std::function<void(Client&, WAVEHDR*)> on_done;
    size_t Done() const { return done_times.size(); }
};

void ClientCallback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    Client& c = *reinterpret_cast<Client*>(instance);
    if (message == MM_WOM_CLOSE) ++c.closes;
    if (message != MM_WOM_DONE) return;
    c.done_times.push_back(ce::clock::Now());
    if (c.on_done) c.on_done(c, reinterpret_cast<WAVEHDR*>(param1));
}

class WaveCallsTest : public SonicBayTest {
  protected:
    void BootAt(DWORD rate) {
        ASSERT_TRUE(Boot());
        ASSERT_TRUE(Ioctl(kSetRate, &rate, sizeof rate, nullptr, 0));
    }
    void OpenClient(Client& c, const WAVEFORMATEX& format) {
        ASSERT_EQ(waveOutOpen(&c.wave, 0, &format, reinterpret_cast<DWORD_PTR>(&ClientCallback),
                              reinterpret_cast<DWORD_PTR>(&c), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
    }
    // Prepares and writes each chunk as one header.
    void QueueChunks(Client& c, const std::vector<std::vector<uint8_t>>& chunks) {
        for (const auto& chunk : chunks) {
            c.data.push_back(chunk);
            WAVEHDR& h = c.headers.emplace_back();
            h.lpData = reinterpret_cast<LPSTR>(c.data.back().data());
            h.dwBufferLength = static_cast<DWORD>(chunk.size());
            ASSERT_EQ(waveOutPrepareHeader(c.wave, &h, sizeof h), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(c.wave, &h, sizeof h), MMSYSERR_NOERROR);
        }
    }
    void CloseClient(Client& c) {
        if (c.Done() < c.headers.size()) {
            EXPECT_EQ(waveOutReset(c.wave), MMSYSERR_NOERROR);
        }
        for (WAVEHDR& h : c.headers) waveOutUnprepareHeader(c.wave, &h, sizeof h);
        EXPECT_EQ(waveOutClose(c.wave), MMSYSERR_NOERROR);
    }
    bool DmaStopped() {
        const auto runs = board->Dma().Runs();
        return !runs.empty() && runs.back().ended != ce::kernel::kNever;
    }
};

// `bytes` cut into chunks of `chunk` bytes (the last one holds the rest).
std::vector<std::vector<uint8_t>> Chunks(const std::vector<uint8_t>& bytes, size_t chunk) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < bytes.size(); at += chunk)
        out.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + chunk));
    return out;
}

TEST_F(WaveCallsTest, TwoStreamsOfDifferentFormatsReachTheLineOutputExactlyAsTheStepsMixThem) {
    constexpr DWORD kOutputRate = 48000;
    BootAt(kOutputRate);
    std::mt19937 random(1105);
    // A: mono 8-bit at 11025 Hz, a loud wobble, at half volume. B: stereo 16-bit at 44100
    // Hz, full-scale noise with runs of the extremes, so that the mix saturates both ways.
    std::vector<uint8_t> a(4410);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<uint8_t>(128 + 120 * ((i / 7) % 2 ? 1 : -1) + random() % 7);
    std::vector<int16_t> b_samples(2 * 11025);
    for (size_t i = 0; i < b_samples.size(); ++i)
        b_samples[i] = (i / 200) % 3 == 0 ? static_cast<int16_t>((i / 600) % 2 ? 32767 : -32768)
                                          : static_cast<int16_t>(random());
    const std::vector<uint8_t> b = Samples16(b_samples);

    Client ca, cb;
    OpenClient(ca, Pcm(1, 8, 11025));
    OpenClient(cb, Pcm(2, 16, 44100));
    ASSERT_EQ(waveOutSetVolume(ca.wave, 0x8000), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPause(ca.wave), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPause(cb.wave), MMSYSERR_NOERROR);
    QueueChunks(ca, Chunks(a, 1000));
    QueueChunks(cb, Chunks(b, 4000));
    ASSERT_EQ(waveOutRestart(ca.wave), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutRestart(cb.wave), MMSYSERR_NOERROR);
    ASSERT_TRUE(RunUntil([&] { return ca.Done() == ca.headers.size() && cb.Done() == cb.headers.size() && DmaStopped(); }, 5s));

    // A's restart started the output and mixed the first two halves from A alone; B joins
    // at the first refill. The oldest stream renders first, the next adds to it.
    ReferenceStream ra{1, 8, Chunks(a, 1000)}, rb{2, 16, Chunks(b, 4000)};
    const size_t total = 48000;
    std::vector<int16_t> expected(2 * total, 0);
    const size_t a_frames = ra.Fill(expected.data(), total, 0, StepFor(11025, kOutputRate),
                                    kHalfVolumeGain, kUnityOverGain);
    const size_t b_frames =
        rb.Fill(expected.data() + 2 * 2 * kHalfFrames, total - 2 * kHalfFrames,
                total - 2 * kHalfFrames, StepFor(44100, kOutputRate), kUnityGain, kUnityOverGain);
    const size_t heard = std::max(a_frames, 2 * kHalfFrames + b_frames);
    ASSERT_GT(b_frames, 0u);

    const std::vector<sim::audio::PlayedFrame> line = board->LineOutput().Frames();
    EXPECT_EQ(board->LineOutput().Rates(), std::vector<uint32_t>{kOutputRate});
    ASSERT_GE(line.size(), heard);
    // Then silence until the stop, which comes as the second empty half starts to play.
    EXPECT_LE(line.size(), heard + 2 * kHalfFrames);
    int saturated = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const int16_t left = i < heard ? expected[2 * i] : 0;
        const int16_t right = i < heard ? expected[2 * i + 1] : 0;
        ASSERT_EQ(line[i].left, left) << "frame " << i;
        ASSERT_EQ(line[i].right, right) << "frame " << i;
        saturated += left == 32767 || left == -32768;
    }
    EXPECT_GT(saturated, 100) << "the mix never saturated";
    const auto runs = board->Dma().Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].underruns, 0u);
    CloseClient(ca);
    CloseClient(cb);
}

TEST_F(WaveCallsTest, AStreamClosedFromInsideItsLastDoneIsGoneAndTheDeviceGoesOn) {
    struct Case {
        const char* what;
        size_t frames;  // of stereo 16-bit at the output rate
    };
    const Case cases[] = {
        // Shorter than the two halves that the write mixes at once: the done comes on the
        // writer's thread, inside waveOutWrite.
        {"done while the write starts the output", 100},
        // Done later, on the driver's DMA thread.
        {"done on the DMA thread", 5 * kHalfFrames},
    };
    BootAt(32000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        MMRESULT closed = 0xFFFF;
        client.on_done = [&](Client& self, WAVEHDR*) {
            if (self.Done() == self.headers.size()) closed = waveOutClose(self.wave);
        };
        OpenClient(client, Pcm(2, 16, 32000));
        QueueChunks(client, Chunks(Samples16(std::vector<int16_t>(2 * c.frames, 1200)), 1600));
        EXPECT_EQ(closed != 0xFFFF, c.frames < 2 * kHalfFrames) << "closed inside the write";
        ASSERT_TRUE(RunUntil([&] { return closed != 0xFFFF; }, 2s));
        EXPECT_EQ(closed, MMSYSERR_NOERROR);
        EXPECT_EQ(client.closes, 1);
        RunFor(200ms);
        MMTIME position{TIME_BYTES, {}};
        EXPECT_EQ(waveOutGetPosition(client.wave, &position, sizeof position), MMSYSERR_INVALHANDLE);
        for (WAVEHDR& h : client.headers) EXPECT_EQ(h.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);

        // The device plays the next stream as before.
        Client next;
        OpenClient(next, Pcm(1, 16, 32000));
        QueueChunks(next, {Samples16(std::vector<int16_t>(3000, 500))});
        EXPECT_TRUE(RunUntil([&] { return next.Done() == 1; }, 1s));
        CloseClient(next);
    }
}

TEST_F(WaveCallsTest, ASuspendInTheMiddleOfPlaybackHoldsTheBuffersUntilTheResumePlaysThem) {
    BootAt(32000);
    Client client;
    OpenClient(client, Pcm(2, 16, 32000));
    // Two seconds in four buffers, never silent, so what played is told from silence.
    std::vector<int16_t> samples(2 * 64000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(700 + i % 900);
    QueueChunks(client, Chunks(Samples16(samples), 64000));
    RunFor(700ms);
    const size_t done_before = client.Done();
    ASSERT_LT(done_before, 4u);
    ce::power::Suspend();  // every driver's PowerDown, the time asleep, every PowerUp
    const Nanos resumed = clock.Now();
    EXPECT_EQ(client.Done(), done_before) << "buffers came back while the device slept";
    ASSERT_TRUE(RunUntil([&] { return client.Done() == 4 && DmaStopped(); }, 3s)) << client.Done();
    for (size_t i = done_before; i < 4; ++i) EXPECT_GE(client.done_times[i], resumed);
    MMTIME position{TIME_BYTES, {}};
    ASSERT_EQ(waveOutGetPosition(client.wave, &position, sizeof position), MMSYSERR_NOERROR);
    EXPECT_EQ(position.u.cb, samples.size() * 2);
    const auto runs = board->Dma().Runs();
    ASSERT_EQ(runs.size(), 2u);  // the run the suspend stopped, and the one after the resume
    for (const auto& run : runs) EXPECT_EQ(run.underruns, 0u);
    CloseClient(client);
}

TEST_F(WaveCallsTest, StreamsOpeningAndClosingBesideAPlayingOneLeaveItWhole) {
    BootAt(48000);
    Client playing;
    OpenClient(playing, Pcm(2, 16, 48000));
    // A ramp, so that a half played twice shows as a repeat.
    std::vector<int16_t> ramp(2 * 2 * 48000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 30000);
    QueueChunks(playing, Chunks(Samples16(ramp), 48000));
    RunFor(100ms);
    for (int round = 0; round < 4; ++round) {
        Client other;
        OpenClient(other, Pcm(1, 16, 22050));
        // Played out within the 30 ms in odd rounds; still playing, so reset and then
        // closed, in even ones.
        QueueChunks(other, {Samples16(std::vector<int16_t>(round % 2 ? 330 : 22050, 300))});
        ASSERT_EQ(waveOutSetVolume(other.wave, 0x8000), MMSYSERR_NOERROR);
        RunFor(30ms);
        CloseClient(other);
        RunFor(30ms);
    }
    ASSERT_TRUE(RunUntil([&] { return playing.Done() == playing.headers.size() && DmaStopped(); }, 3s));
    const auto runs = board->Dma().Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].underruns, 0u);
    EXPECT_EQ(runs[0].repeats, 0u);
    CloseClient(playing);
}

}  // namespace
}  // namespace sonicbay_test
