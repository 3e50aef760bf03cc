// The captured output: runs of frames at one rate, each run with the frame clock that
// gives its frames' times. An append that continues the last run (same clock, next frame)
// extends it; anything else starts a new run.
#include "sim/audio/audio_output.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <set>

#include "ce/trace.h"
#include "sim/audio/host_sound.h"
#include "sim/audio/wav.h"

namespace sim::audio {

// Takes blocks of stereo frames in Append and hands them to the peak meter, the kept runs, the WAV
// stream and the host player, whichever are on. mutex_ guards all of that state. The calls that
// read it or change what becomes of frames, StreamError aside, first run the catch-up hook with
// mutex_ free, because the hook comes back through Append, which takes the same mutex. Frames due
// before such a call are thus handled under the settings that held when they played.
AudioOutput::AudioOutput(std::string name) : name_(std::move(name)) {}

AudioOutput::~AudioOutput() = default;

void AudioOutput::Append(const FrameClock& clock, uint64_t first, const int16_t* samples,
                         size_t count) {
    // An empty block must not start a run or fix the WAV stream's rate.
    if (count == 0) return;
    const ce::trace::Extra sink{clock.Time(first).count(), 0, name_, {}};
    ce::trace::Record(ce::trace::Kind::kAudioFrames, first, clock.rate_hz, samples,
                      count * 2 * sizeof(int16_t), &sink);
    std::lock_guard guard(mutex_);
    // Samples are widened to 32 bits before abs, so -32768 gives a peak of 32768, which 16 bits
    // cannot hold.
    for (size_t i = 0; i < count; ++i) {
        peaks_.left = std::max<uint32_t>(peaks_.left, std::abs(int32_t{samples[2 * i]}));
        peaks_.right = std::max<uint32_t>(peaks_.right, std::abs(int32_t{samples[2 * i + 1]}));
    }
    peaks_.frames += count;
    if (keep_) {
        // samples holds two values per frame, hence the halving: a run that began at frame 1000
        // and holds 2048 values is continued by frame 2024 on the same clock.
        const bool continues = !runs_.empty() && runs_.back().clock == clock &&
                               runs_.back().first + runs_.back().samples.size() / 2 == first;
        if (!continues) {
            // The new run takes over the storage Clear set aside; clear() drops the old values but
            // keeps the capacity, and spare_ is left empty for the next Clear to fill.
            runs_.push_back({clock, first, std::move(spare_)});
            runs_.back().samples.clear();
            spare_ = {};
        }
        runs_.back().samples.insert(runs_.back().samples.end(), samples, samples + 2 * count);
    }
    if (wav_) {
        std::string error;
        // Until a frame has been written the rate can still change: with a placeholder at 48000 Hz
        // and a first block at 44100 Hz the path is opened again at 44100. The old stream goes
        // first, so that two never hold the same path.
        if (!wav_started_ && wav_->Rate() != clock.rate_hz) {
            wav_.reset();  // the empty file made at the start is made again at this rate
            wav_ = WavStream::Open(wav_path_, clock.rate_hz, &error);
            if (!wav_) stream_error_ = name_ + ": " + error;
        }
        // Set even when the reopening failed; wav_ is then null and later blocks skip the stream.
        wav_started_ = true;
        if (wav_ && wav_->Rate() != clock.rate_hz) {
            stream_error_ = name_ + ": frames at " + std::to_string(clock.rate_hz) +
                            " Hz after " + std::to_string(wav_->Rate()) +
                            " Hz; a WAV file holds one rate, so the file ends there";
            wav_.reset();
        } else if (wav_ && !wav_->Write(samples, count, &error)) {
            stream_error_ = name_ + ": " + error;
            wav_.reset();
        }
    }
    // Play only queues, so holding mutex_ here does not wait for the sound device.
    if (host_) host_->Play(clock.rate_hz, samples, count);
}

void AudioOutput::SetCatchUp(std::function<void()> catch_up) {
    std::lock_guard guard(mutex_);
    catch_up_ = std::move(catch_up);
}

// Copies the hook under the lock and calls the copy after releasing it; calling it with mutex_
// held would deadlock in Append.
void AudioOutput::CatchUp() const {
    std::function<void()> catch_up;
    {
        std::lock_guard guard(mutex_);
        catch_up = catch_up_;
    }
    if (catch_up) catch_up();
}

std::vector<PlayedFrame> AudioOutput::Frames() const {
    CatchUp();
    std::lock_guard guard(mutex_);
    std::vector<PlayedFrame> frames;
    for (const Run& run : runs_) {
        const size_t n = run.samples.size() / 2;
        for (size_t i = 0; i < n; ++i)
            frames.push_back(
                {run.clock.Time(run.first + i), run.samples[2 * i], run.samples[2 * i + 1]});
    }
    return frames;
}

size_t AudioOutput::FrameCount() const {
    CatchUp();
    std::lock_guard guard(mutex_);
    size_t n = 0;
    for (const Run& run : runs_) n += run.samples.size() / 2;
    return n;
}

// Compares neighbouring runs only: 48000, 44100, 48000 gives three entries, while two runs in a
// row at 48000 give one.
std::vector<uint32_t> AudioOutput::Rates() const {
    CatchUp();
    std::lock_guard guard(mutex_);
    std::vector<uint32_t> rates;
    for (const Run& run : runs_)
        if (rates.empty() || rates.back() != run.clock.rate_hz) rates.push_back(run.clock.rate_hz);
    return rates;
}

void AudioOutput::Clear() {
    CatchUp();
    std::lock_guard guard(mutex_);
    // The largest run's storage is kept: a caller that clears as it goes (a long run that
    // reads nothing back) then appends into memory it already has.
    for (Run& run : runs_)
        if (run.samples.capacity() > spare_.capacity()) spare_ = std::move(run.samples);
    runs_.clear();
}

Peaks AudioOutput::TakePeaks() {
    CatchUp();
    std::lock_guard guard(mutex_);
    // Reading and zeroing under one lock puts each frame in exactly one stretch.
    return std::exchange(peaks_, Peaks{});
}

// Runs already kept stay when keeping is turned off; Clear is what removes them.
void AudioOutput::SetKeepFrames(bool keep) {
    CatchUp();
    std::lock_guard guard(mutex_);
    keep_ = keep;
}

bool AudioOutput::WriteWav(const std::string& path, std::string* error) const {
    CatchUp();
    std::lock_guard guard(mutex_);
    std::set<uint32_t> rates;
    // The set is sorted, so the message below names the lowest and the highest rate even when
    // there are more than two.
    for (const Run& run : runs_) rates.insert(run.clock.rate_hz);
    if (rates.empty()) {
        if (error) *error = name_ + ": no frames have played";
        return false;
    }
    if (rates.size() > 1) {
        if (error)
            *error = name_ + ": frames played at " + std::to_string(*rates.begin()) + " Hz and " +
                     std::to_string(*rates.rbegin()) + " Hz; a WAV file holds one rate";
        return false;
    }
    auto wav = WavStream::Open(path, *rates.begin(), error);
    if (!wav) return false;
    for (const Run& run : runs_)
        if (!wav->Write(run.samples.data(), run.samples.size() / 2, error)) return false;
    return true;
}

bool AudioOutput::StartWavStream(const std::string& path, std::string* error) {
    CatchUp();
    // The file is created at the first frame's rate; until then a placeholder at 48000 Hz
    // proves the path can be written, and is replaced when the first frame comes.
    auto probe = WavStream::Open(path, 48000, error);
    if (!probe) return false;
    std::lock_guard guard(mutex_);
    // The new stream starts without an old error; StopWavStream leaves the error readable.
    stream_error_.clear();
    wav_ = std::move(probe);
    wav_path_ = path;
    wav_started_ = false;
    return true;
}

void AudioOutput::StopWavStream() {
    CatchUp();
    std::lock_guard guard(mutex_);
    wav_.reset();
}

std::string AudioOutput::StreamError() const {
    std::lock_guard guard(mutex_);
    return stream_error_;
}

bool AudioOutput::StartHostPlayback(const std::string& driver, std::string* error) {
    CatchUp();
    auto player = HostPlayer::Open(driver, error);
    if (!player) return false;
    std::lock_guard guard(mutex_);
    host_ = std::move(player);
    return true;
}

// The player is taken out under the lock and drained after it, so Append can go on, without host
// sound, while the queue plays out.
void AudioOutput::StopHostPlayback() {
    CatchUp();
    std::unique_ptr<HostPlayer> player;
    {
        std::lock_guard guard(mutex_);
        player = std::move(host_);
    }
    if (player) player->Drain();
}

}  // namespace sim::audio
