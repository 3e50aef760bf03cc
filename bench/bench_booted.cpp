// Host time of the audio path on the booted handheld, under virtual time:
// - a device minute of an endless loop of a 7 Hz stream (the soak's slowest kind of
//   audio: the mixer resamples it to the output rate and the DMA ring plays it all the
//   while), through SonicBay, Pellora_DMA and the board's AC'97 and DMA models;
// - one input of the play_input fuzz target (fuzz/play_input_fuzz.cpp, built in here
//   without the fuzzer): each seed file of its corpus read and played through devsim's
//   player;
// - one soak seed (devsim soak, run as its own process: a tenth of a device day of seed
//   13, which has a looping stream early on).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ce/mmsystem.h"
// The header's fuzzer set-up is defined once, by the play_input target's source.
#define LLVMFuzzerInitialize BenchBootedFuzzerInitialize
#include "fuzz/booted_sonicbay.h"
#undef LLVMFuzzerInitialize

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using namespace std::chrono_literals;

void BM_LoopingStream7HzMinute(benchmark::State& state) {
    fuzz::BootedSonicBay& unit = fuzz::BootedSonicBay::Get();
    unit.ForgetHistory();
    const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 7, 7, 1, 8, 0};
    HWAVEOUT out = nullptr;
    if (waveOutOpen(&out, 0, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        state.SkipWithError("the 7 Hz stream does not open");
        return;
    }
    BYTE samples[7] = {0x80, 0xC0, 0xF0, 0xC0, 0x80, 0x40, 0x10};
    WAVEHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(samples);
    header.dwBufferLength = sizeof samples;
    header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    header.dwLoops = 0xFFFFFFFF;
    waveOutPrepareHeader(out, &header, sizeof header);
    waveOutWrite(out, &header, sizeof header);
    for (auto _ : state) {
        unit.clock.RunFor(60s);
        unit.ForgetHistory();
    }
    waveOutReset(out);
    waveOutUnprepareHeader(out, &header, sizeof header);
    waveOutClose(out);
    unit.clock.RunFor(100ms);
    state.counters["device s/s"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopingStream7HzMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayInput(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(PLAY_INPUT_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(inputs.begin(), inputs.end());
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& input = inputs[next++ % inputs.size()];
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    state.counters["inputs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlayInput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoakSeed(benchmark::State& state) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("bench-soak-" + std::to_string(getpid()));
    const std::string command = std::string(DEVSIM_PATH) + " --root " + root.string() +
                                " soak --seeds 1 --first 13 --days 0.1 > /dev/null 2>&1";
    for (auto _ : state) {
        std::filesystem::remove_all(root);
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the soak seed failed");
            break;
        }
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_SoakSeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
