// devsim play as a person runs it, on a fresh device root under --virtual: sound files
// made here with libsndfile, the WAV outputs read back with it. Constant samples make the
// line output known frame by frame: after the renderer's first ramp a stream plays its
// value, and streams mixed together add.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/tools/devsim/devsim_process.h"

#if CE_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

namespace fs = std::filesystem;

#if CE_HAVE_SNDFILE

struct Sound {
    uint32_t rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// A file of `frames` frames, each frame `frame` (one value a channel, in the file's own
// range: -1 to 1 for float, the integer range of the subtype for integer encodings).
void WriteConstant(const fs::path& path, int format, int rate, const std::vector<double>& frame,
                   size_t frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(frame.size());
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const bool floating = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    if (floating) {
        std::vector<float> data;
        for (size_t i = 0; i < frames; ++i)
            for (double v : frame) data.push_back(static_cast<float>(v));
        sf_writef_float(file, data.data(), static_cast<sf_count_t>(frames));
    } else {
        // Integer values as 32-bit samples: the subtype keeps their upper bits.
        std::vector<int> data;
        for (size_t i = 0; i < frames; ++i)
            for (double v : frame) data.push_back(static_cast<int>(v));
        sf_writef_int(file, data.data(), static_cast<sf_count_t>(frames));
    }
    sf_close(file);
}

Sound ReadSound(const fs::path& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return sound;
    sound.rate = static_cast<uint32_t>(info.samplerate);
    sound.channels = info.channels;
    sound.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_short(file, sound.samples.data(), info.frames);
    sf_close(file);
    return sound;
}

// How many frames of a stereo sound hold each (left, right) pair.
std::map<std::pair<int, int>, size_t> FrameCounts(const Sound& s) {
    std::map<std::pair<int, int>, size_t> counts;
    for (size_t i = 0; i + 1 < s.samples.size(); i += 2) ++counts[{s.samples[i], s.samples[i + 1]}];
    return counts;
}

// 32-bit sample values that 8-, 16- and 24-bit subtypes keep exactly.
constexpr double Of8(int unsigned_byte) { return (unsigned_byte - 128) * 16777216.0; }
constexpr double Of16(int sample) { return sample * 65536.0; }

class DevsimPlayTest : public ::testing::Test {
  protected:

    devsim_test::Result Play(std::vector<std::string> args,
                             const std::vector<std::string>& prefix = {}) {
        args.insert(args.begin(), {"--root", root_, "play", "--virtual"});
        return devsim_test::Run(args, "", prefix);
    }
    std::string In(const std::string& name) const { return (base_ / name).string(); }
    // The number in a line of the output that holds `text`, just before it.
    static long long NumberBefore(const std::string& out, const std::string& text) {
        const size_t at = out.find(text);
        if (at == std::string::npos) return -1;
        size_t start = out.rfind(' ', at - 2);
        return std::atoll(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    }

    devsim_test::Scratch scratch_{"devsim_play"};
    const fs::path base_ = scratch_.Path();
    const std::string root_ = (base_ / "root").string();
};

TEST_F(DevsimPlayTest, TwoFilesOfDifferentFormatsAreMixedIntoTheOutputsAtTheCodecsRate) {
    // One second of mono 8-bit at 11025 Hz (byte 0xC0: 16384) and half a second of stereo
    // 16-bit at 44100 Hz (1000, -1000), into 48000 Hz.
    WriteConstant(In("mono8.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 11025, {Of8(0xC0)}, 11025);
    WriteConstant(In("stereo16.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100,
                  {Of16(1000), Of16(-1000)}, 22050);
    const devsim_test::Result r =
        Play({"--rate", "48000", "--line-out", In("line.wav"), "--speaker-out", In("speaker.wav"),
              In("mono8.wav"), In("stereo16.wav")});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("stream 1 \"" + In("mono8.wav") + "\": 11025 Hz, mono, 8 bits, 1.00 s\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("converted"), std::string::npos) << "8- and 16-bit WAV plays as it is";
    // A pipe gets progress as plain lines, then the report.
    EXPECT_NE(r.out.find("playing 2 streams: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" left\n"), std::string::npos) << r.out;
    // (Constant samples make every half like the one before it: those count as repeats.)
    EXPECT_NE(r.out.find("0 underruns, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("speaker path: on at "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", off at "), std::string::npos) << r.out;

    const Sound line = ReadSound(In("line.wav"));
    EXPECT_EQ(line.rate, 48000u);
    ASSERT_EQ(line.channels, 2);
    EXPECT_EQ(static_cast<long long>(line.Frames()),
              NumberBefore(r.out, "frames reached the codec at 48000 Hz"));
    // Both streams start in the same DMA half: the third, after the two halves of silence
    // that start the idle output (the first stream's restart used to mix the first two
    // halves alone, and the second joined 2048 frames late). Then the first stream alone,
    // then the silence of the last halves before the stop.
    const auto counts = FrameCounts(line);
    const size_t both = counts.count({17384, 15384}) ? counts.at({17384, 15384}) : 0;
    const size_t first = counts.count({16384, 16384}) ? counts.at({16384, 16384}) : 0;
    EXPECT_NEAR(static_cast<double>(both), 24000, 8);
    EXPECT_NEAR(static_cast<double>(both + first), 48000, 8);
    EXPECT_EQ(line.samples[0], 0);  // a stream's first frame is 0
    EXPECT_LE(line.Frames() - both - first, 2 * 2048 + 1024 + 16u);  // ramps and the halves
    size_t first_starts = line.Frames(), second_starts = line.Frames();
    for (size_t i = line.Frames(); i-- > 0;) {
        const int16_t left = line.samples[2 * i], right = line.samples[2 * i + 1];
        if (left == 16384 || left == 17384) first_starts = i;
        if (right == 15384 || right == -1000) second_starts = i;
    }
    EXPECT_NEAR(static_cast<double>(first_starts), static_cast<double>(second_starts), 8)
        << "the streams start together";
    for (size_t i = 2048 + 16; i < 2048 + 24000 - 16; ++i) {
        ASSERT_EQ(line.samples[2 * i], 17384) << "frame " << i;
        ASSERT_EQ(line.samples[2 * i + 1], 15384) << "frame " << i;
    }

    // The speaker played the same frames through the codec's master volume.
    const Sound speaker = ReadSound(In("speaker.wav"));
    EXPECT_EQ(speaker.rate, 48000u);
    ASSERT_EQ(speaker.Frames(), line.Frames());
    size_t loud = 0;
    for (size_t i = 0; i < speaker.samples.size(); ++i) {
        if (line.samples[i] == 0) {
            EXPECT_EQ(speaker.samples[i], 0) << i;
        }
        loud += speaker.samples[i] != 0;
    }
    EXPECT_GT(loud, 2 * 48000u);
}

TEST_F(DevsimPlayTest, OtherEncodingsAreConvertedTo16BitsAndSaySo) {
    struct Case {
        const char* name;
        int format;
        std::vector<double> frame;
        const char* says;
        int left, right;  // what plays
    };
    const Case cases[] = {
        // 0.5 * 32767 and -0.25 * 32767, rounded.
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {0.5, -0.25}, "32 bit float", 16384, -8192},
        // The upper 16 of 24 bits.
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, {0x12345600, -0x12345600}, "24 bit PCM",
         0x1234, -0x1235},
        {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, {Of16(-700), Of16(700)}, "AIFF", -700, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConstant(In(c.name), c.format, 48000, c.frame, 4800);
        const devsim_test::Result r = Play({"--rate", "48000", "--line-out", In("line.wav"), In(c.name)});
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_NE(r.out.find(std::string(c.says)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("converted to 16-bit PCM)"), std::string::npos) << r.out;
        // At equal rates frames 2 to 4800 play the source frames 1 to 4799.
        const auto counts = FrameCounts(ReadSound(In("line.wav")));
        ASSERT_TRUE(counts.count({c.left, c.right})) << "nothing plays the converted value";
        EXPECT_EQ(counts.at({c.left, c.right}), 4799u);
    }
}

TEST_F(DevsimPlayTest, AFileThatCannotPlayIsAnErrorAndNothingPlays) {
    WriteConstant(In("good.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, {Of16(100)}, 2205);
    WriteConstant(In("three.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050,
                  {Of16(1), Of16(2), Of16(3)}, 100);
    std::ofstream(In("text.wav")) << "not a sound file\n";
    fs::create_directory(In("folder.wav"));
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{In("good.wav"), In("missing.wav")}, "No such file or directory"},
        {{In("good.wav"), In("text.wav")}, "not a sound file libsndfile reads"},
        {{In("good.wav"), In("three.wav")}, "3 channels; a wave-out stream plays one or two"},
        {{In("good.wav"), In("folder.wav")}, "folder.wav"},
        {{"--rate", "96000", In("good.wav")}, "refuses an output rate of 96000 Hz"},
        {{"--volume", "0x10000", In("good.wav")}, "--volume needs a volume from 0 to 65535"},
        {{"--playback-rate", "0", In("good.wav")}, "--playback-rate needs a speed above 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"--line-out", In("line.wav")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const devsim_test::Result r = Play(args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("frames reached the codec"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(In("line.wav"))) << "the line output was started";
    }
}

TEST_F(DevsimPlayTest, ListenPlaysOnTheHostsSoundDeviceOrSaysWhyNot) {
    WriteConstant(In("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, {Of16(500)}, 800);
#if !CE_HAVE_AO
    // A build without libao (the armel one) has no host sound at all, and says so.
    const devsim_test::Result r = Play({"--listen", In("tone.wav")});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("--listen: this build has no libao"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("frames reached the codec"), std::string::npos) << r.out;
    return;
#endif
    // libao's default driver comes from ~/.libao: one that discards what it is given, and
    // one that writes files and is no sound device.
    for (const char* driver : {"null", "wav", "alsa"}) {
        SCOPED_TRACE(driver);
        const fs::path home = base_ / driver;
        fs::create_directories(home);
        std::ofstream(home / ".libao") << "default_driver=" << driver << "\n";
        const devsim_test::Result r =
            Play({"--listen", In("tone.wav")}, {"env", "HOME=" + home.string()});
        if (std::string(driver) == "alsa") {
            // A host without a sound card: the one clear error, not the library's own lines.
            if (r.status == 0) continue;
            EXPECT_NE(r.err.find("--listen: alsa: "), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("ALSA lib"), std::string::npos) << r.err;
        } else if (std::string(driver) == "null") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("frames reached the codec"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.err.find("--listen: the host's default sound driver \"wav\" writes files"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("frames reached the codec"), std::string::npos) << r.out;
        }
    }
}

// --rate is for the run only; a folder, a file cut short and an output on standard output
// are each told for what they are.
TEST_F(DevsimPlayTest, RateFoldersShortFilesAndStandardOutput) {
    WriteConstant(In("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, {Of16(500)}, 8000);
    auto saved_rate = [&] {
        const std::string text = devsim_test::Run({"--root", root_, "reg", "export"}).out;
        const size_t at = text.find("\"OutSamplingRate\"");
        return at == std::string::npos ? std::string("none") : text.substr(at, text.find('\n', at) - at);
    };
    ASSERT_EQ(devsim_test::Run({"--root", root_, "status"}).status, 0);
    const std::string rate_before = saved_rate();
    const devsim_test::Result rated = Play({"--rate", "48000", In("tone.wav")});
    EXPECT_EQ(rated.status, 0) << rated.err;
    EXPECT_NE(rated.out.find("at 48000 Hz"), std::string::npos) << rated.out;
    EXPECT_EQ(saved_rate(), rate_before);

    const devsim_test::Result folder = Play({base_.string()});
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.err.find("is a folder, not a sound file"), std::string::npos) << folder.err;

    const std::string tone = devsim_test::ReadText(In("tone.wav"));
    devsim_test::WriteText(In("short.wav"), tone.substr(0, 6044));
    const devsim_test::Result cut = Play({In("short.wav")});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.out.find("is cut short: its header gives 16000 bytes of sound (1.00 s), the "
                           "file holds 6000 (0.38 s); the readable part plays"),
              std::string::npos)
        << cut.out;

    const devsim_test::Result piped = Play({"--line-out", "-", In("tone.wav")});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("RIFF", 0), 0u) << "standard output holds the WAV file alone";
    EXPECT_NE(piped.err.find("frames reached the codec"), std::string::npos) << piped.err;
    devsim_test::WriteText(In("piped.wav"), piped.out);
    const Sound line = ReadSound(In("piped.wav"));
    EXPECT_EQ(line.rate, 32000u);
    EXPECT_EQ(static_cast<long long>(line.Frames()),
              NumberBefore(piped.err, "frames reached the codec at 32000 Hz"));
}

#else

TEST(DevsimPlayTest, NeedsLibsndfile) {
    GTEST_SKIP() << "this build has no libsndfile: devsim play reads and writes no sound files";
}

#endif

}  // namespace
