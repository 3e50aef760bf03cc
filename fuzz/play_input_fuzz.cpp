// Fuzz target for what devsim play does with a sound file: the file's bytes, any content,
// are read for playing as devsim play and the front panel read them (libsndfile, from
// memory), and a file that reads is played through devsim::Player on the booted SonicBay
// (fuzz/booted_sonicbay.h), its first stretch of at most 1024 frames (a DMA half).
//
// What must hold: a file that does not read is refused with a message; one that reads
// has one or two channels of 8 or 16 bits, a rate, and whole frames; playing it either
// refuses with a message (a rate the driver does not open) or plays to its end within
// device time of its length, every header back, and the player reports its one stream.
// libsndfile itself is Debian's build, without the fuzzer's coverage or AddressSanitizer:
// the run is guided by our reading and playing, and a crash inside it still shows.
//
//   play_input_fuzz fuzz/play_input_corpus
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "booted_sonicbay.h"
#include "sim/audio/wav.h"
#include "tools/devsim/device/player.h"

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::seconds;

// The most source frames played of one file: a fiftieth of a second, at most 1024 frames,
// so that a file's cost stays small (the board models every frame that plays).
uint64_t FramesToPlay(const sim::audio::PcmFile& file) {
    return std::min<uint64_t>(file.Frames(), std::clamp<uint64_t>(file.rate_hz / 50, 1, 1024));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::BootedSonicBay& unit = fuzz::BootedSonicBay::Get();
    unit.ForgetHistory();
    sim::audio::PcmFile file;
    std::string error;
    if (!sim::audio::ReadPcmData(data, size, "input.wav", &file, &error)) {
        if (error.empty()) __builtin_trap();  // refused without saying why
        return 0;
    }
    if (file.channels < 1 || file.channels > 2 || (file.bits != 8 && file.bits != 16) ||
        file.rate_hz == 0 || file.data.size() % file.FrameBytes() != 0 || file.source.empty())
        __builtin_trap();
    const uint64_t frames = FramesToPlay(file);
    file.data.resize(frames * file.FrameBytes());
    const double length_s = static_cast<double>(frames) / file.rate_hz;

    devsim::Player player(*unit.board);
    if (!player.Play({std::move(file)}, &error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    const auto limit = duration_cast<ce::clock::Nanos>(duration<double>(length_s)) + seconds(5);
    if (!unit.clock.RunUntil([&] { return player.Finished(); }, limit)) __builtin_trap();
    const devsim::PlayProgress progress = player.Progress();
    if (progress.headers_done != progress.headers_total) __builtin_trap();
    const devsim::PlayReport report = player.Finish();
    if (report.streams != 1 || report.interrupted) __builtin_trap();
    return 0;
}
