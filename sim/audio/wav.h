// 16-bit stereo WAV files through libsndfile: a file written as frames arrive, and a
// whole file read back as samples.
//
//   std::string error;
//   auto wav = sim::audio::WavStream::Open("out.wav", 32000, &error);
//   wav->Write(samples, frames);
//   sim::audio::WavData back = sim::audio::ReadWav("out.wav", &error);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::audio {

class WavStream {
  public:
    // Null with a message in *error when the file cannot be created.
    static std::unique_ptr<WavStream> Open(const std::string& path, uint32_t rate_hz,
                                           std::string* error);
    ~WavStream();  // finishes the file's header
    WavStream(const WavStream&) = delete;
    WavStream& operator=(const WavStream&) = delete;

    uint32_t Rate() const { return rate_hz_; }
    // Interleaved left and right samples; false with a message when the write failed.
    bool Write(const int16_t* samples, size_t frames, std::string* error);

  private:
    WavStream(void* file, uint32_t rate_hz) : file_(file), rate_hz_(rate_hz) {}
    void* file_;
    uint32_t rate_hz_;
};

struct WavData {
    uint32_t rate_hz = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads any file libsndfile reads, as 16-bit samples; channels 0 with *error set when the
// file cannot be read.
WavData ReadWav(const std::string& path, std::string* error);

}  // namespace sim::audio
