// Sound files through libsndfile: a 16-bit stereo WAV file written as frames arrive, a
// whole file read back as samples, and a file of any kind libsndfile reads made ready to
// play through the wave calls (PCM of 8 or 16 bits, as a wave header carries it).
//
//   std::string error;
//   auto wav = sim::audio::WavStream::Open("out.wav", 32000, &error);
//   wav->Write(samples, frames);
//   sim::audio::WavData back = sim::audio::ReadWav("out.wav", &error);
//   sim::audio::PcmFile in;
//   if (!sim::audio::ReadPcmFile("song.flac", &in, &error)) ...   // in.converted: true
//   sim::audio::ReadPcmData(upload.data(), upload.size(), "dropped.wav", &in, &error);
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

// A sound file's samples as a wave-out stream plays them: 8-bit unsigned or 16-bit signed
// little-endian PCM, one or two channels interleaved.
struct PcmFile {
    uint32_t rate_hz = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;  // 8 or 16
    std::vector<uint8_t> data;
    // What the file holds, in libsndfile's words: "WAV (Microsoft), Signed 24 bit PCM".
    std::string source;
    // The samples were converted to 16 bits: the file was not an 8- or 16-bit PCM WAV
    // file. 8- and 16-bit PCM WAV data is taken byte for byte.
    bool converted = false;
    size_t FrameBytes() const { return size_t{channels} * bits / 8; }
    uint64_t Frames() const { return FrameBytes() ? data.size() / FrameBytes() : 0; }
};

// The most data a PcmFile holds (a wave-out stream counts its position in 32 bits).
constexpr uint64_t kPcmFileMaxBytes = uint64_t{1} << 31;

// Reads a file for playing. Integer encodings are converted by libsndfile (24- and 32-bit
// PCM keep their upper 16 bits), floating-point ones (float, double, and the lossy codecs
// that decode to them) are clipped to [-1, 1] and scaled by 32767, rounded. False, with
// the reason in *error, for a missing or unreadable file, one libsndfile does not read,
// one of more than two channels, one that ends before its last frame, or one too long.
bool ReadPcmFile(const std::string& path, PcmFile* file, std::string* error);
// For a RIFF WAVE file, the bytes of sound data its header declares and the bytes of it
// the file holds (fewer when the file was cut short); false when the file is no WAV file
// or names no data chunk.
bool WavDataLengths(const std::string& path, uint64_t* declared, uint64_t* present);
// The same for a file's bytes in memory (a file dropped on the front panel); `name` is
// what messages call it.
bool ReadPcmData(const uint8_t* bytes, size_t size, const std::string& name, PcmFile* file,
                 std::string* error);

}  // namespace sim::audio
