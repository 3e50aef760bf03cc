// Speed of SonicBay's mixer: nanoseconds per output frame for one stream rendered through
// MixAll in 1024-frame DMA halves, for mono 16-bit 22050 Hz into 44100 Hz and stereo
// 16-bit 44100 Hz into 48000 Hz. In the same run and on the same input, three linear or
// quick resamplers as an application would call them with 16-bit samples: libsamplerate's
// SRC_LINEAR (through its int16 conversion helpers), speexdsp at quality 0 and soxr's
// quick quality. Then 256 stereo streams mixed into one half at 48000 Hz, as a share of
// the 21.3 ms the half plays. The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/wave/output_device.h"
#include "audio/wave/renderers.h"
#include "audio/wave/wave_message.h"
#include "ce/hive.h"
#include "ce/kernel.h"
#include "hardware_double.h"

namespace {

using sonicbay::Hardware;

// Frames, not samples, made per iteration. A stereo half therefore holds 2048 16-bit samples, or
// 4096 bytes.
constexpr size_t kHalfFrames = 1024;
constexpr double kSecondsOfInput = 2.0;

struct Case {
    // Completes each benchmark's registered name, and PrintSummary looks the results up by the
    // same string, so the two must stay equal.
    const char* name;
    int channels;
    int in_rate;
    int out_rate;
};
constexpr Case kMono{"mono16_22050_to_44100", 1, 22050, 44100};
constexpr Case kStereo{"stereo16_44100_to_48000", 2, 44100, 48000};

// The same input for every resampler of a case: a chord with some noise, 16-bit.
std::vector<int16_t> Input(const Case& c, unsigned seed = 1) {
    // A fixed seed makes the noise repeat, so every resampler of a case gets identical samples.
    // Another seed changes only the noise, not the chord.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-800, 800);
    const size_t frames = static_cast<size_t>(c.in_rate * kSecondsOfInput);
    std::vector<int16_t> samples(frames * c.channels);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / c.in_rate;
        for (int ch = 0; ch < c.channels; ++ch) {
            // The peak is 9000 + 6000 + 800 = 15800, well inside 16 bits, so the cast below cannot
            // overflow. Channel 0 carries 440 Hz and channel 1 carries 550 Hz; 660 Hz is common to
            // both.
            const double v = 9000 * std::sin(2 * M_PI * (440 + 110 * ch) * t) +
                             6000 * std::sin(2 * M_PI * 660 * t) + noise(random);
            samples[i * c.channels + ch] = static_cast<int16_t>(v);
        }
    }
    return samples;
}

// ---- SonicBay --------------------------------------------------------------------------

// The stream half on the hardware double, with streams whose one header loops for ever.
class Mixer {
  public:
    explicit Mixer(DWORD output_rate) {
        ce::registry::UseMemoryHive();
        hw_ = std::make_unique<sonicbay_test::HardwareDouble>(output_rate);
    }
    ~Mixer() {
        // Members are destroyed in reverse order, which would free streams_ first. Resetting the
        // hardware double here takes it down while the headers and samples handed to the driver
        // still exist.
        hw_.reset();
    }

    void AddStream(const Case& c, std::vector<int16_t> samples, DWORD volume = 0xFFFF) {
        // Each stream is allocated on its own because the driver is given addresses inside it
        // (handle, header, samples). These must not move when the vector grows.
        auto& s = streams_.emplace_back(std::make_unique<Stream>());
        s->samples = std::move(samples);
        s->format = WAVEFORMATEX{WAVE_FORMAT_PCM, static_cast<WORD>(c.channels),
                                 static_cast<DWORD>(c.in_rate),
                                 static_cast<DWORD>(c.in_rate * 2 * c.channels),
                                 static_cast<WORD>(2 * c.channels), 16, 0};
        WAVEOPENDESC descriptor{nullptr, &s->format, 0, 0};
        // Open receives the address of the handle, to be filled in; every later message passes the
        // handle's value instead.
        Send(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&s->handle),
             reinterpret_cast<DWORD_PTR>(&descriptor), 0);
        // Pausing before the write keeps the stream silent until Start, so streams added one after
        // another begin together.
        Send(WODM_PAUSE, s->handle);
        Send(WODM_SETVOLUME, s->handle, volume);
        s->header.lpData = reinterpret_cast<LPSTR>(s->samples.data());
        s->header.dwBufferLength = static_cast<DWORD>(s->samples.size() * 2);
        // One header carrying both loop flags is the whole loop by itself. WHDR_PREPARED is set by
        // hand because no prepare message is sent.
        s->header.dwFlags = WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP;
        s->header.dwLoops = 0xFFFFFFFF;
        Send(WODM_WRITE, s->handle, reinterpret_cast<DWORD_PTR>(&s->header));
    }
    void Start() {
        for (auto& s : streams_) Send(WODM_RESTART, s->handle);
    }
    // One DMA half, as the DMA interrupt thread fills it.
    void FillHalf() {
        // Taking the lock is part of the measured time, once per half whatever the number of
        // streams. BM_Renderer leaves this cost out.
        EnterCriticalSection(&Hardware->deviceLock);
        BYTE* start = reinterpret_cast<BYTE*>(half_);
        benchmark::DoNotOptimize(Hardware->device.MixAll(start, start + sizeof half_));
        LeaveCriticalSection(&Hardware->deviceLock);
        benchmark::ClobberMemory();
    }

  private:
    struct Stream {
        std::vector<int16_t> samples;
        WAVEFORMATEX format;
        WAVEHDR header{};
        DWORD_PTR handle = 0;
    };
    // Packs one wave message for device 0 and hands it straight to the driver's dispatcher. The
    // result code is not passed back to the caller.
    static void Send(UINT message, DWORD_PTR user, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
        MMDRV_MESSAGE_PARAMS record{0, message, user, p1, p2};
        DWORD result = 0;
        sonicbay::DispatchWaveMessage(&record, &result);
    }
    std::unique_ptr<sonicbay_test::HardwareDouble> hw_;
    std::vector<std::unique_ptr<Stream>> streams_;
    int16_t half_[2 * kHalfFrames];
};

// Call it after the timing loop, when the iteration count is final. RatioReporter needs the
// frames_per_iter counter and ignores a run without it. Peers pass the frames they really
// produced, which need not be 1024 per iteration.
void SetFrames(benchmark::State& state, double frames) {
    state.counters["frames_per_iter"] = frames / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

void BM_SonicBay(benchmark::State& state, Case c) {
    // Building the mixer and its input happens before the loop, so neither is timed.
    Mixer mixer(c.out_rate);
    mixer.AddStream(c, Input(c));
    mixer.Start();
    for (auto _ : state) mixer.FillHalf();
    SetFrames(state, static_cast<double>(state.iterations()) * kHalfFrames);
}

// The renderer alone, without the queue walk and the lock around it.
template <typename Format>
void BM_Renderer(benchmark::State& state, Case c) {
    const std::vector<int16_t> in = Input(c);
    const auto* data = reinterpret_cast<const BYTE*>(in.data());
    // 2^32 divided by the output rate, rounded up. For 44100 it is 97392: 22050 times that is just
    // over 2^31, a step of one half, whereas 97391 would fall just short.
    const DWORD reciprocal = static_cast<DWORD>((uint64_t{1} << 32) / c.out_rate + 1);
    sonicbay::render::State s{sonicbay::StepFor(c.in_rate, 0x10000, reciprocal), 65536, 16, 0x200,
                              0, 0, 0, 0, data, data + in.size() * 2};
    int16_t out[2 * kHalfFrames];
    for (auto _ : state) {
        // Goes back to the start of the input while at least 4096 frames were still needed as
        // margin. An iteration uses about 512 input frames in the mono case and 941 in the stereo
        // one, so the renderer stays clear of the limit. Only the read position is reset; the rest
        // of the state carries on.
        if (s.limit - s.read < static_cast<ptrdiff_t>(4 * kHalfFrames * Format::kFrameBytes))
            s.read = data;
        benchmark::DoNotOptimize(
            sonicbay::render::RenderFrames<Format>(s, out, out + 2 * kHalfFrames, out));
        benchmark::ClobberMemory();
    }
    SetFrames(state, static_cast<double>(state.iterations()) * kHalfFrames);
}

// ---- Peers, on the same input, 1024 output frames per iteration ---------------------

void BM_SrcLinear(benchmark::State& state, Case c) {
    const std::vector<int16_t> in = Input(c);
    const size_t in_frames = in.size() / c.channels;
    const double ratio = static_cast<double>(c.out_rate) / c.in_rate;
    // Input frames needed for 1024 output frames, rounded up: 1024 / 2 = 512 for mono, and 940.8
    // becomes 941 for stereo.
    const size_t chunk_in = static_cast<size_t>(std::ceil(kHalfFrames / ratio));
    int error = 0;
    SRC_STATE* src = src_new(SRC_LINEAR, c.channels, &error);
    std::vector<float> in_float(chunk_in * c.channels), out_float(kHalfFrames * c.channels);
    std::vector<int16_t> out(kHalfFrames * c.channels);
    size_t at = 0;
    double produced = 0;
    for (auto _ : state) {
        // Wraps before a chunk would run past the end of the input. The resampler is not reset, so
        // it just hears a jump in the signal.
        if (at + chunk_in > in_frames) at = 0;
        src_short_to_float_array(in.data() + at * c.channels, in_float.data(),
                                 static_cast<int>(chunk_in * c.channels));
        SRC_DATA data{};
        data.data_in = in_float.data();
        data.data_out = out_float.data();
        data.input_frames = static_cast<long>(chunk_in);
        data.output_frames = static_cast<long>(kHalfFrames);
        data.src_ratio = ratio;
        src_process(src, &data);
        // Converts only the frames generated, which may be fewer than the buffer holds. Both
        // conversions are timed, since a caller with 16-bit samples has to pay for them.
        src_float_to_short_array(out_float.data(), out.data(),
                                 static_cast<int>(data.output_frames_gen * c.channels));
        benchmark::DoNotOptimize(out.data());
        // Advances by what was consumed, not by what was offered, so frames left over from a
        // rounded-up chunk are offered again next time.
        at += static_cast<size_t>(data.input_frames_used);
        produced += static_cast<double>(data.output_frames_gen);
    }
    src_delete(src);
    SetFrames(state, produced);
}

// Feeds a resampler the input a chunk at a time, 1024 output frames per iteration;
// `process(in, in_frames, out, &used, &made)` runs the resampler once.
template <typename Process>
void RunChunks(benchmark::State& state, const Case& c, Process process) {
    const std::vector<int16_t> in = Input(c);
    const size_t in_frames = in.size() / c.channels;
    const size_t chunk_in =
        static_cast<size_t>(std::ceil(kHalfFrames * static_cast<double>(c.in_rate) / c.out_rate));
    std::vector<int16_t> out(kHalfFrames * c.channels);
    size_t at = 0;
    double produced = 0;
    for (auto _ : state) {
        if (at + chunk_in > in_frames) at = 0;
        size_t used = 0, made = 0;
        process(in.data() + at * c.channels, chunk_in, out.data(), &used, &made);
        benchmark::DoNotOptimize(out.data());
        at += used;
        produced += static_cast<double>(made);
    }
    SetFrames(state, produced);
}

void BM_SpeexQ0(benchmark::State& state, Case c) {
    int error = 0;
    SpeexResamplerState* speex = speex_resampler_init(
        static_cast<spx_uint32_t>(c.channels), static_cast<spx_uint32_t>(c.in_rate),
        static_cast<spx_uint32_t>(c.out_rate), 0, &error);
    RunChunks(state, c, [&](const int16_t* in, size_t frames, int16_t* out, size_t* used, size_t* made) {
        // Both lengths go in as the frames available and come back as the frames consumed and
        // written, so they are set afresh for every call.
        spx_uint32_t in_len = static_cast<spx_uint32_t>(frames), out_len = kHalfFrames;
        speex_resampler_process_interleaved_int(speex, in, &in_len, out, &out_len);
        *used = in_len;
        *made = out_len;
    });
    speex_resampler_destroy(speex);
}

void BM_SoxrQuick(benchmark::State& state, Case c) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(c.in_rate, c.out_rate, static_cast<unsigned>(c.channels), &error,
                              &io, &quality, nullptr);
    RunChunks(state, c, [&](const int16_t* in, size_t frames, int16_t* out, size_t* used, size_t* made) {
        // soxr writes the consumed and produced counts straight through the two pointers. It may
        // return fewer than 1024 frames, which is why RunChunks adds up the real number.
        soxr_process(soxr, in, frames, used, out, kHalfFrames, made);
    });
    soxr_delete(soxr);
}

// ---- Many streams ----------------------------------------------------------------------

constexpr int kManyStreams = 256;

void BM_SonicBay256Streams(benchmark::State& state) {
    Mixer mixer(48000);
    for (int i = 0; i < kManyStreams; ++i) {
        // Each its own input and a volume a little below full, so that the sums stay
        // mostly within range and the streams are not copies of one another.
        mixer.AddStream(kStereo, Input(kStereo, 100 + i), 0x4000 + 0x40 * i);
    }
    mixer.Start();
    for (auto _ : state) mixer.FillHalf();
    // Counts output frames of the mix, not frames per stream, so the time per frame covers all 256
    // streams together.
    SetFrames(state, static_cast<double>(state.iterations()) * kHalfFrames);
}

// Prints the table as usual and keeps ns per output frame of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto frames = run.counters.find("frames_per_iter");
            if (frames == run.counters.end() || frames->second.value <= 0) continue;
            // The adjusted time is per iteration in the run's own unit, and the multiplier is that
            // unit's count per second. A run in microseconds is thus scaled by 1e9 / 1e6 = 1000.
            const double ns_per_iter =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Runs reported under the same name overwrite each other, so the last one is what the
            // summary shows.
            ns_per_iter_[run.benchmark_name()] = ns_per_iter;
            ns_per_frame_[run.benchmark_name()] = ns_per_iter / frames->second.value;
        }
    }
    void PrintSummary() const {
        std::printf("\nns per output frame, and how many times faster SonicBay is:\n");
        for (const Case* c : {&kMono, &kStereo}) {
            const double own = Get(std::string("SonicBay/") + c->name);
            std::printf("  %-26s SonicBay %6.2f ns (renderer alone %5.2f ns)", c->name, own,
                        Get(std::string("Renderer/") + c->name));
            for (const char* peer : {"SrcLinear", "SpeexQ0", "SoxrQuick"}) {
                const double theirs = Get(std::string(peer) + "/" + c->name);
                // The ratio is the peer's time over SonicBay's: 6 ns against 2 ns prints x3.0, and
                // a value below 1 means the peer is faster.
                std::printf("  %s %6.2f ns (x%5.1f)", peer, theirs, theirs / own);
            }
            std::printf("\n");
        }
        const auto many = ns_per_iter_.find("SonicBay256Streams");
        if (many != ns_per_iter_.end()) {
            // Playing time of one half, 1024 / 48000 s or about 21,333,333 ns. An iteration fills
            // exactly one half, so ns_per_iter_ can be compared with it directly.
            const double half_ns = kHalfFrames * 1e9 / 48000.0;
            std::printf("  %d stereo16 streams into one %zu-frame half at 48000 Hz: %.3f ms, "
                        "%.2f %% of the half's %.2f ms\n",
                        kManyStreams, kHalfFrames, many->second / 1e6,
                        100.0 * many->second / half_ns, half_ns / 1e6);
        }
    }

  private:
    double Get(const std::string& name) const {
        const auto it = ns_per_frame_.find(name);
        // A benchmark left out by a command-line filter has no entry. NAN then carries through the
        // division and prints as nan instead of a false ratio.
        return it == ns_per_frame_.end() ? NAN : it->second;
    }
    std::map<std::string, double> ns_per_frame_;
    std::map<std::string, double> ns_per_iter_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case* c : {&kMono, &kStereo}) {
        benchmark::RegisterBenchmark((std::string("SonicBay/") + c->name).c_str(), BM_SonicBay, *c);
        // The sample format is a template argument, so the channel count picks the instantiation
        // here: one channel takes Mono16, otherwise Stereo16.
        benchmark::RegisterBenchmark((std::string("Renderer/") + c->name).c_str(),
                                     c->channels == 1 ? BM_Renderer<sonicbay::render::Mono16>
                                                      : BM_Renderer<sonicbay::render::Stereo16>,
                                     *c);
        benchmark::RegisterBenchmark((std::string("SrcLinear/") + c->name).c_str(), BM_SrcLinear, *c);
        benchmark::RegisterBenchmark((std::string("SpeexQ0/") + c->name).c_str(), BM_SpeexQ0, *c);
        benchmark::RegisterBenchmark((std::string("SoxrQuick/") + c->name).c_str(), BM_SoxrQuick, *c);
    }
    benchmark::RegisterBenchmark("SonicBay256Streams", BM_SonicBay256Streams);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, because ReportRuns fills the maps that the summary reads.
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
