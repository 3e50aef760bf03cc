// One output of the codec, as a listener would hear it: the 16-bit stereo frames that
// played, each with the platform-clock time it played. The line output holds every
// frame the DAC converted; the speaker output the same frames while the speaker path was
// on and silence while it was off.
//
// The frames are kept in memory for tests (runs of one rate, each frame's time taken from
// the run's frame clock) and can be written to a WAV file at once or streamed to one as
// they play, and played on the host's sound device.
//
//   sim::audio::AudioOutput& line = board.LineOutput();
//   std::vector<sim::audio::PlayedFrame> frames = line.Frames();
//   std::string error;
//   ASSERT_TRUE(line.WriteWav("line.wav", &error)) << error;
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/kobject.h"
#include "sim/audio/frame_clock.h"

namespace sim::audio {

class HostPlayer;
class WavStream;

struct PlayedFrame {
    ce::clock::Nanos time;
    int16_t left;
    int16_t right;
    bool operator==(const PlayedFrame&) const = default;
};

// The loudest sample of each channel over a stretch of frames, as a level meter shows
// it: absolute values, 0 to 32768.
struct Peaks {
    uint32_t left = 0;
    uint32_t right = 0;
    uint64_t frames = 0;  // frames the stretch held
};

class AudioOutput {
  public:
    explicit AudioOutput(std::string name);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    const std::string& Name() const { return name_; }

    // Frames `first` to `first + count - 1` of `clock`, interleaved left and right.
    void Append(const FrameClock& clock, uint64_t first, const int16_t* samples, size_t count);
    // Called, outside the output's lock, first thing in every call below: whatever feeds
    // the output lazily appends the frames due before now, so that each call sees (and
    // changes what becomes of) exactly the frames that have played.
    void SetCatchUp(std::function<void()> catch_up);

    // ---- What was kept in memory.
    std::vector<PlayedFrame> Frames() const;
    size_t FrameCount() const;
    // The rates of the runs kept, in order, each listed once per change.
    std::vector<uint32_t> Rates() const;
    void Clear();
    // The peaks of the frames appended since the last call (kept or not), and starts a new
    // stretch: a level meter calls it at its own pace.
    Peaks TakePeaks();
    // Whether frames are kept in memory (on by default; a long simulator run turns it off
    // and streams to a file instead).
    void SetKeepFrames(bool keep);

    // Writes the frames kept so far as a 16-bit stereo WAV file. A WAV file has one rate:
    // frames kept at more than one rate, or none at all, are an error and nothing is
    // written.
    bool WriteWav(const std::string& path, std::string* error) const;

    // ---- Streams: frames are written or played as they are appended.
    // Writes every later frame to a WAV file at the rate of the first one; a frame at
    // another rate ends the file there (it stays valid) and StreamError says so.
    bool StartWavStream(const std::string& path, std::string* error);
    void StopWavStream();
    std::string StreamError() const;
    // Plays every later frame on the host's sound device ("" for the default one, or a
    // libao driver name); fails with a clear message where the host has none.
    bool StartHostPlayback(const std::string& driver, std::string* error);
    void StopHostPlayback();

  private:
    struct Run {
        FrameClock clock;
        uint64_t first;
        std::vector<int16_t> samples;
    };

    void CatchUp() const;

    const std::string name_;
    mutable ce::kernel::HostMutex mutex_;
    std::function<void()> catch_up_;
    std::vector<Run> runs_;
    std::vector<int16_t> spare_;  // the storage of a cleared run, for the next one
    bool keep_ = true;
    Peaks peaks_;
    std::unique_ptr<WavStream> wav_;
    std::string wav_path_;
    bool wav_started_ = false;  // a frame has been written to wav_
    std::unique_ptr<HostPlayer> host_;
    std::string stream_error_;
};

}  // namespace sim::audio
