#include "sim/audio/wav.h"

#if CE_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace sim::audio {

#if CE_HAVE_SNDFILE

namespace {

SNDFILE* File(void* file) {
    return static_cast<SNDFILE*>(file);
}

}  // namespace

std::unique_ptr<WavStream> WavStream::Open(const std::string& path, uint32_t rate_hz,
                                           std::string* error) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        if (error) *error = path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    return std::unique_ptr<WavStream>(new WavStream(file, rate_hz));
}

WavStream::~WavStream() {
    sf_close(File(file_));
}

bool WavStream::Write(const int16_t* samples, size_t frames, std::string* error) {
    const auto written = sf_writef_short(File(file_), samples, static_cast<sf_count_t>(frames));
    if (written == static_cast<sf_count_t>(frames)) return true;
    if (error) *error = std::string("writing the WAV file: ") + sf_strerror(File(file_));
    return false;
}

WavData ReadWav(const std::string& path, std::string* error) {
    WavData data;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        if (error) *error = path + ": " + sf_strerror(nullptr);
        return data;
    }
    std::vector<int16_t> samples(static_cast<size_t>(info.frames) * info.channels);
    const auto read = sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    if (read != info.frames) {
        if (error) *error = path + ": the file ends before its last frame";
        return data;
    }
    data.rate_hz = static_cast<uint32_t>(info.samplerate);
    data.channels = info.channels;
    data.samples = std::move(samples);
    return data;
}

#else  // built without libsndfile

namespace {
constexpr char kNoSndfile[] = "this build has no libsndfile: WAV files cannot be written or read";
}

std::unique_ptr<WavStream> WavStream::Open(const std::string&, uint32_t, std::string* error) {
    if (error) *error = kNoSndfile;
    return nullptr;
}
WavStream::~WavStream() = default;
bool WavStream::Write(const int16_t*, size_t, std::string* error) {
    if (error) *error = kNoSndfile;
    return false;
}
WavData ReadWav(const std::string&, std::string* error) {
    if (error) *error = kNoSndfile;
    return {};
}

#endif

}  // namespace sim::audio
