/*
 * Wraps libsndfile for three uses: a stream that writes 16-bit stereo frames as they arrive, a
 * whole-file read into 16-bit samples, and a read that yields the bytes a wave-out stream takes.
 * The two playback entry points, one for a path and one for bytes in memory, differ only in how
 * they open the sound; both end in ReadPcm, which checks the format, picks a decoding path and
 * fills the result. Without libsndfile the same functions exist but fail with one fixed message.
 * WavDataLengths stands apart: it walks the chunks with plain stdio and so works in either build.
 */
#include "sim/audio/wav.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#if CE_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace sim::audio {

#if CE_HAVE_SNDFILE

namespace {

// WavStream keeps its handle as a void pointer, so each use of it goes through this cast.
SNDFILE* File(void* file) {
    return static_cast<SNDFILE*>(file);
}

}  // namespace

std::unique_ptr<WavStream> WavStream::Open(const std::string& path, uint32_t rate_hz,
                                           std::string* error) {
    SF_INFO info{};
    // For writing, libsndfile takes the rate, channels and format from this structure, so they
    // must be filled in before the open. For reading it is the other way round: a zeroed structure
    // goes in and the library fills it.
    info.samplerate = static_cast<int>(rate_hz);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        // No handle exists after a failed open, so the null argument asks for the library's last
        // global error.
        if (error) *error = path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    return std::unique_ptr<WavStream>(new WavStream(file, rate_hz));
}

WavStream::~WavStream() {
    sf_close(File(file_));
}

bool WavStream::Write(const int16_t* samples, size_t frames, std::string* error) {
    // The count is in frames, not values: 100 frames consume 200 int16_t values from samples.
    // Anything less than the full count is reported as a failure, though the frames already
    // written stay in the file.
    const auto written = sf_writef_short(File(file_), samples, static_cast<sf_count_t>(frames));
    if (written == static_cast<sf_count_t>(frames)) return true;
    if (error) *error = std::string("writing the WAV file: ") + sf_strerror(File(file_));
    return false;
}

// The result keeps its defaults until the whole file has been read, so each error path returns 0
// channels and no samples, never a partial file.
WavData ReadWav(const std::string& path, std::string* error) {
    WavData data;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        if (error) *error = path + ": " + sf_strerror(nullptr);
        return data;
    }
    // One value per channel per frame: 1000 stereo frames need room for 2000 values, while the
    // read below is asked for 1000.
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

namespace {

// libsndfile's name of a major format or subtype ("WAV (Microsoft)", "Signed 24 bit PCM").
std::string FormatName(int format) {
    // The query takes the code in info.format and answers through info.name. It needs no open
    // file, and works for a major format or a subtype, but not for the two combined, hence the
    // separate calls in ReadPcm.
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || !info.name)
        return "format 0x" + std::to_string(format);
    return info.name;
}

bool IsWav(int major) {
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

// Encodings that decode to floating point, whose short reads libsndfile does not scale.
bool DecodesToFloat(int subtype) {
    switch (subtype) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
#ifdef SF_FORMAT_OPUS
        case SF_FORMAT_OPUS:
#endif
#ifdef SF_FORMAT_MPEG_LAYER_III
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
#endif
            return true;
        default:
            return false;
    }
}

// Clips, then scales symmetrically, so -32768 never comes out. For example 0.5 gives 16383.5,
// which lround takes away from zero to 16384, and -0.5 gives -16384.
int16_t FromFloat(float x) {
    // NaN fails both range comparisons below and would reach lround, whose result is then
    // unspecified, so it becomes silence here.
    if (std::isnan(x)) return 0;
    if (x <= -1.0f) return -32767;
    if (x >= 1.0f) return 32767;
    return static_cast<int16_t>(std::lround(x * 32767.0f));
}

void Put16(std::vector<uint8_t>* data, size_t at, int16_t s) {
    (*data)[at] = static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF);
    (*data)[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
}

// Memory read through libsndfile's virtual I/O.
struct MemoryFile {
    // Borrowed, not copied: the caller's buffer must stay valid until the sound file is closed.
    const uint8_t* bytes;
    sf_count_t size;
    // Both callbacks that move this keep it between 0 and size, so size - at is never negative.
    sf_count_t at = 0;
};

// The lambdas capture nothing, as they must to become C function pointers; their state arrives as
// the user pointer given to sf_open_virtual, which has to be a MemoryFile.
SF_VIRTUAL_IO MemoryIo() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* m) { return static_cast<MemoryFile*>(m)->size; };
    io.seek = [](sf_count_t offset, int whence, void* p) {
        auto* m = static_cast<MemoryFile*>(p);
        // With size 100 and position 40, a move of -50 from the current position lands on 0, and
        // +10 from the end lands on 100.
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->size;
        m->at = std::clamp<sf_count_t>(base + offset, 0, m->size);
        return m->at;
    };
    io.read = [](void* to, sf_count_t count, void* p) {
        auto* m = static_cast<MemoryFile*>(p);
        // A read near the end is cut to what is left: at 90 of 100, a request for 32 bytes copies
        // 10.
        const sf_count_t n = std::clamp<sf_count_t>(count, 0, m->size - m->at);
        std::memcpy(to, m->bytes + m->at, static_cast<size_t>(n));
        m->at += n;
        return n;
    };
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.tell = [](void* m) { return static_cast<MemoryFile*>(m)->at; };
    return io;
}

// The samples of an open file; `name` for messages.
bool ReadPcm(SNDFILE* file, const SF_INFO& info, const std::string& name, PcmFile* out,
             std::string* error) {
    // Returns false so that a check can report and leave in one statement. The caller's *out is
    // untouched on these paths.
    auto fail = [&](const std::string& why) {
        if (error) *error = "\"" + name + "\": " + why;
        return false;
    };
    // The format word packs container and encoding together; the masks separate them for the
    // checks and the names below.
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    PcmFile pcm;
    pcm.source = FormatName(major) + ", " + FormatName(subtype);
    if (info.channels < 1 || info.channels > 2)
        return fail(std::to_string(info.channels) +
                    " channels; a wave-out stream plays one or two");
    if (info.samplerate <= 0) return fail("no sample rate");
    if (info.frames < 0) return fail("its length is unknown");
    const bool as_is = IsWav(major) && (subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_16);
    pcm.rate_hz = static_cast<uint32_t>(info.samplerate);
    pcm.channels = static_cast<uint16_t>(info.channels);
    pcm.bits = as_is && subtype == SF_FORMAT_PCM_U8 ? 8 : 16;
    pcm.converted = !as_is;
    // Needs channels and bits set first, since FrameBytes multiplies them. The size is worked out
    // in 64 bits and checked before any allocation; 16-bit stereo takes 4 bytes a frame, so 2^29
    // frames just reach the limit and still pass.
    const uint64_t bytes = static_cast<uint64_t>(info.frames) * pcm.FrameBytes();
    if (bytes > kPcmFileMaxBytes)
        return fail("too long: " + std::to_string(bytes) + " bytes of samples, at most " +
                    std::to_string(kPcmFileMaxBytes) + " play");
    pcm.data.resize(static_cast<size_t>(bytes));
    const size_t samples = static_cast<size_t>(info.frames) * pcm.channels;

    sf_count_t read = 0;
    // The raw read counts bytes, so its result is divided by the frame size to compare with
    // info.frames like the other two paths.
    if (pcm.bits == 8) {
        // Unsigned 8-bit WAV bytes, as they stand.
        read = sf_read_raw(file, pcm.data.data(), static_cast<sf_count_t>(bytes)) /
               static_cast<sf_count_t>(pcm.FrameBytes());
    } else if (DecodesToFloat(subtype)) {
        std::vector<float> values(samples);
        read = sf_readf_float(file, values.data(), info.frames);
        for (size_t i = 0; i < samples; ++i) Put16(&pcm.data, 2 * i, FromFloat(values[i]));
    } else {
        std::vector<int16_t> values(samples);
        read = sf_readf_short(file, values.data(), info.frames);
        for (size_t i = 0; i < samples; ++i) Put16(&pcm.data, 2 * i, values[i]);
    }
    // A short read leaves zeros at the tail of the buffer, so the whole result is dropped rather
    // than handed over with false silence.
    if (read != info.frames)
        return fail("the file ends before its last frame (" + std::to_string(read) + " of " +
                    std::to_string(info.frames) + " frames read)");
    *out = std::move(pcm);
    return true;
}

// Closes the handle on every way out of the scope, and does nothing when the open failed.
struct Closer {
    SNDFILE* file;
    ~Closer() {
        if (file) sf_close(file);
    }
};

// Must be called right after the failed open, before another libsndfile open replaces the global
// error it quotes.
std::string NotASoundFile(const std::string& name) {
    return "\"" + name + "\": not a sound file libsndfile reads (" + sf_strerror(nullptr) + ")";
}

}  // namespace

bool ReadPcmFile(const std::string& path, PcmFile* out, std::string* error) {
    // The plain reasons first (missing, no permission, a folder), in the system's words.
    if (FILE* probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        if (error) *error = "\"" + path + "\": " + std::strerror(errno);
        return false;
    }
    SF_INFO info{};
    const Closer file{sf_open(path.c_str(), SFM_READ, &info)};
    if (!file.file) {
        if (error) *error = NotASoundFile(path);
        return false;
    }
    return ReadPcm(file.file, info, path, out, error);
}

bool ReadPcmData(const uint8_t* bytes, size_t size, const std::string& name, PcmFile* out,
                 std::string* error) {
    // Declared before the Closer, so it is destroyed after it: the callbacks can still use it
    // while sf_close runs.
    MemoryFile memory{bytes, static_cast<sf_count_t>(size)};
    SF_VIRTUAL_IO io = MemoryIo();
    SF_INFO info{};
    const Closer file{sf_open_virtual(&io, SFM_READ, &info, &memory)};
    if (!file.file) {
        if (error) *error = NotASoundFile(name);
        return false;
    }
    return ReadPcm(file.file, info, name, out, error);
}

#else  // built without libsndfile

namespace {
constexpr char kNoSndfile[] = "this build has no libsndfile: WAV files cannot be written or read";
}

std::unique_ptr<WavStream> WavStream::Open(const std::string&, uint32_t, std::string* error) {
    if (error) *error = kNoSndfile;
    return nullptr;
}
// Open never creates a stream in this build, but the class still needs its members defined.
WavStream::~WavStream() = default;
bool WavStream::Write(const int16_t*, size_t, std::string* error) {
    if (error) *error = kNoSndfile;
    return false;
}
WavData ReadWav(const std::string&, std::string* error) {
    if (error) *error = kNoSndfile;
    return {};
}
bool ReadPcmFile(const std::string&, PcmFile*, std::string* error) {
    if (error) *error = kNoSndfile;
    return false;
}
bool ReadPcmData(const uint8_t*, size_t, const std::string&, PcmFile*, std::string* error) {
    if (error) *error = kNoSndfile;
    return false;
}

#endif

// The two outputs are written only when the result is true.
bool WavDataLengths(const std::string& path, uint64_t* declared, uint64_t* present) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    auto u32 = [](const unsigned char* b) {
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    };
    unsigned char riff[12];
    bool found = false;
    // Only the two tags are compared; the overall size between them, at bytes 4 to 7, is ignored.
    if (std::fread(riff, 1, sizeof riff, file) == sizeof riff && std::memcmp(riff, "RIFF", 4) == 0 &&
        std::memcmp(riff + 8, "WAVE", 4) == 0) {
        // Chunks follow one another, each an id, a 32-bit size and its bytes, padded to even.
        unsigned char chunk[8];
        while (std::fread(chunk, 1, sizeof chunk, file) == sizeof chunk) {
            const uint32_t size = u32(chunk + 4);
            if (std::memcmp(chunk, "data", 4) == 0) {
                // The 8-byte chunk header has just been read, so this is the offset of the first
                // sound byte. A data chunk that declares 1000 bytes in a file ending 700 bytes
                // later gives declared 1000 and present 700.
                const long start = std::ftell(file);
                if (start >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
                    const long end = std::ftell(file);
                    *declared = size;
                    *present = end > start ? static_cast<uint64_t>(end - start) : 0;
                    found = true;
                }
                break;
            }
            // An odd chunk has one pad byte: size 5 skips 6. Seeking past the end can succeed, in
            // which case the next header read comes up short and ends the loop.
            if (std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) break;
        }
    }
    std::fclose(file);
    return found;
}

}  // namespace sim::audio
