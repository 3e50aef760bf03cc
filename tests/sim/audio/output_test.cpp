// What the listener hears: the speaker output follows the line output only while the
// whole speaker path is on; both are written as WAV files and read back; the host's
// sound device is optional.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/audio/audio_output.h"
#include "sim/audio/host_sound.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/audio/wav.h"
#include "tests/sim/audio/audio_fixture.h"

namespace audio_test {
namespace {

// Left is 100 * i + 1 modulo 65536 and right its negation: frame 3 holds 301 and -301, packed as
// 0xFED3012D. An odd left value is never 0, so a played frame cannot be mistaken for silence, and
// never 0x8000, so the negation does not overflow. Past frame 327 left leaves the positive 16-bit
// range, which is why tests compare it as uint16_t.
std::vector<uint32_t> Ramp(size_t frames) {
    std::vector<uint32_t> out(frames);
    for (size_t i = 0; i < frames; ++i) {
        const auto left = static_cast<uint16_t>(100 * i + 1);
        out[i] = left | uint32_t{static_cast<uint16_t>(-static_cast<int16_t>(left))} << 16;
    }
    return out;
}

// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path, so a caller removes its file before using the name again.
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            (name + "-" + std::to_string(::getpid()) + ".wav"))
        .string();
}

class OutputTest : public AudioBoardTest {};

TEST_F(OutputTest, TheSpeakerPathsChangesAreKeptWithTheMomentTheyTookEffect) {
    ASSERT_TRUE(BringUpCodec(32000));
    // Bringing the codec up turns the path on once, at its last step, the amplifier. That change
    // is cleared so that only the ones made below are compared.
    std::vector<sim::audio::SpeakerChange> changes = board->Ac97().SpeakerChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].on);
    board->Ac97().ClearSpeakerChanges();

    clock.RunFor(std::chrono::milliseconds(10));
    const ce::clock::Nanos amp_off = clock.Now();
    // Virtual time does not move between the two register writes, so both changes carry the same
    // time and only their order tells them apart.
    SetAmplifier(false);
    SetAmplifier(true);  // back on at the same moment: two changes
    clock.RunFor(std::chrono::milliseconds(10));
    const ce::clock::Nanos stages_off = clock.Now();
    // BringUpCodec left 0xFE7F here; 0xFEFF sets bit 7 again and so breaks the path.
    CodecWrite(0x3E, 0xFEFF);  // seen by the codec one AC-link frame later
    CodecWrite(0x3E, 0xFEFF);  // no change
    // The last time is counted from before the write. It holds because the access is free at the
    // first look; a delay in TakeAccess would shift it.
    const std::vector<sim::audio::SpeakerChange> expected = {
        {amp_off, false},
        {amp_off, true},
        {stages_off + sim::pxa27x::ac97::kLinkFrame, false},
    };
    EXPECT_EQ(board->Ac97().SpeakerChanges(), expected);
}

TEST_F(OutputTest, PeaksCoverTheFramesSinceTheLastLook) {
    ASSERT_TRUE(BringUpCodec(32000));
    // Bringing up the codec plays nothing, so the count starts from zero.
    EXPECT_EQ(board->LineOutput().TakePeaks().frames, 0u);
    PlayFrames(Ramp(64));  // left 1 to 6301, right -1 to -6301
    const sim::audio::Peaks peaks = board->LineOutput().TakePeaks();
    // The last of the 64 frames holds 100 * 63 + 1 = 6301. Right reaches the same peak with
    // negative samples, so peaks are magnitudes.
    EXPECT_EQ(peaks.left, 6301u);
    EXPECT_EQ(peaks.right, 6301u);
    EXPECT_EQ(peaks.frames, 64u);
    // Taking the peaks also resets them, so a second look without new frames finds none.
    EXPECT_EQ(board->LineOutput().TakePeaks().frames, 0u);
}

TEST_F(OutputTest, TheSpeakerPlaysTheLineOutputOnlyWhileTheWholePathIsOn) {
    struct Case {
        const char* what;
        std::function<void()> change;
        bool speaker_on;
    };
    // Each case spoils one condition of a working path. With bits 7 and 8 of register 0x3E both
    // clear in 0xFE7F, 0xFEFF sets only bit 7 and 0xFF7F only bit 8.
    const Case cases[] = {
        {"path on", [] {}, true},
        {"stage bit 7 powered down", [this] { CodecWrite(0x3E, 0xFEFF); }, false},
        {"stage bit 8 powered down", [this] { CodecWrite(0x3E, 0xFF7F); }, false},
        {"master muted", [this] { CodecWrite(0x02, 0x8080); }, false},
        {"amplifier bit clear", [this] { SetAmplifier(false); }, false},
        {"DAC powered down", [this] { CodecWrite(0x26, 0x0200); }, false},
    };
    const auto frames = Ramp(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The codec is brought up anew for each case, which undoes the previous change, the
        // amplifier bit included. The change must therefore come after it.
        ASSERT_TRUE(BringUpCodec(32000));
        c.change();
        EXPECT_EQ(board->Ac97().SpeakerPathOn(), c.speaker_on);
        // Both outputs keep their frames from case to case, so they are emptied for the indices
        // below to match this case's ramp.
        board->LineOutput().Clear();
        board->SpeakerOutput().Clear();
        PlayFrames(frames);
        const auto line = board->LineOutput().Frames();
        const auto speaker = board->SpeakerOutput().Frames();
        ASSERT_EQ(line.size(), frames.size());
        // A silent speaker still gets one frame for each line frame, at the same time; only the
        // samples are zero.
        ASSERT_EQ(speaker.size(), frames.size());
        // The DAC sits ahead of both outputs, so this is the one case where the line is silent
        // too, though its frames still arrive on time.
        const bool dac_off = std::string(c.what) == "DAC powered down";
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(speaker[i].time, line[i].time);
            EXPECT_EQ(static_cast<uint16_t>(line[i].left), dac_off ? 0 : frames[i] & 0xFFFF);
            if (c.speaker_on)
                EXPECT_EQ(speaker[i], line[i]);
            else
                EXPECT_EQ(speaker[i].left | speaker[i].right, 0);
        }
    }
}

TEST_F(OutputTest, BothOutputsAreWrittenAsWavAndReadBackWithTheirRateAndFrames) {
#if !CE_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile";
#endif
    ASSERT_TRUE(BringUpCodec(44100));
    // 2000 frames are 8000 bytes, which still fits the single descriptor PlayFrames uses.
    const auto frames = Ramp(2000);
    const std::string stream_path = TempPath("line-stream");
    std::string error;
    // The stream takes frames as they are played, so it has to be opened before PlayFrames;
    // WriteWav below works afterwards from the frames kept.
    ASSERT_TRUE(board->LineOutput().StartWavStream(stream_path, &error)) << error;
    PlayFrames(frames);
    // Stopped before the file is read back, so that its header and data are complete.
    board->LineOutput().StopWavStream();
    for (sim::audio::AudioOutput* output : {&board->LineOutput(), &board->SpeakerOutput()}) {
        SCOPED_TRACE(output->Name());
        const std::string path = TempPath("output");
        ASSERT_TRUE(output->WriteWav(path, &error)) << error;
        const sim::audio::WavData wav = sim::audio::ReadWav(path, &error);
        // Both outputs use the same path, so the first file must be gone before the second is
        // written.
        std::filesystem::remove(path);
        EXPECT_EQ(wav.rate_hz, 44100u);
        EXPECT_EQ(wav.channels, 2);
        // Checked with ASSERT because the loop indexes the samples by the ramp's length. They are
        // interleaved, with left at 2 * i.
        ASSERT_EQ(wav.Frames(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(static_cast<uint16_t>(wav.samples[2 * i]), frames[i] & 0xFFFF) << i;
    }
    const sim::audio::WavData streamed = sim::audio::ReadWav(stream_path, &error);
    std::filesystem::remove(stream_path);
    EXPECT_EQ(streamed.rate_hz, 44100u);
    EXPECT_EQ(streamed.Frames(), frames.size());
    EXPECT_TRUE(board->LineOutput().StreamError().empty());
}

TEST_F(OutputTest, AWavOfNoFramesOrOfTwoRatesIsRefusedAndNothingIsWritten) {
#if !CE_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile";
#endif
    std::string error;
    const std::string path = TempPath("refused");
    // Nothing has been played yet, so this refusal is for an empty output.
    EXPECT_FALSE(board->LineOutput().WriteWav(path, &error));
    EXPECT_NE(error.find("no frames"), std::string::npos) << error;
    ASSERT_TRUE(BringUpCodec(32000));
    PlayFrames(Ramp(100));
    // Changes the rate without a reset, so the output now keeps 100 frames at 32000 Hz and 100 at
    // 48000 Hz. A WAV header has room for one rate only.
    ASSERT_EQ(CodecWrite(0x2C, 48000), 0u);
    PlayFrames(Ramp(100));
    EXPECT_EQ(board->LineOutput().Rates(), (std::vector<uint32_t>{32000, 48000}));
    EXPECT_FALSE(board->LineOutput().WriteWav(path, &error));
    EXPECT_NE(error.find("one rate"), std::string::npos) << error;
    // Covers both refusals above, since they were given the same path.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(board->LineOutput().FrameCount(), 200u);  // what was kept stays
    EXPECT_FALSE(board->LineOutput().WriteWav("/no/such/folder/x.wav", &error));
}

TEST(PcmFileTest, AFileInMemoryReadsLikeTheSameFileOnDisk) {
#if !CE_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile";
#endif
    const std::string path = TempPath("pcm");
    std::string error;
    {
        // The inner scope ends the stream's life, which finishes the file before it is read into
        // memory.
        auto wav = sim::audio::WavStream::Open(path, 22050, &error);
        ASSERT_TRUE(wav) << error;
        const int16_t samples[] = {1, -1, 300, -300, 32767, -32768};
        // The count is in frames, not samples: 3 frames of two channels are the 6 values.
        ASSERT_TRUE(wav->Write(samples, 3, &error)) << error;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(path);
    sim::audio::PcmFile from_disk, from_memory;
    // The file is already removed and the name passed is a different one, so the data can only
    // come from the bytes in memory.
    ASSERT_TRUE(sim::audio::ReadPcmData(bytes.data(), bytes.size(), "dropped.wav", &from_memory,
                                        &error))
        << error;
    EXPECT_EQ(from_memory.rate_hz, 22050u);
    EXPECT_EQ(from_memory.channels, 2);
    EXPECT_EQ(from_memory.bits, 16);
    EXPECT_FALSE(from_memory.converted);
    // Samples are little-endian: 300 is 0x012C, stored as 2C 01, and -300 is 0xFED4, stored as D4
    // FE. The two extremes show that nothing is scaled or clipped.
    EXPECT_EQ(from_memory.data, (std::vector<uint8_t>{1, 0, 0xFF, 0xFF, 0x2C, 0x01, 0xD4, 0xFE,
                                                      0xFF, 0x7F, 0x00, 0x80}));
    // A file cut inside its header is no sound file.
    EXPECT_FALSE(sim::audio::ReadPcmData(bytes.data(), 20, "cut.wav", &from_memory, &error));
    // The name passed with the bytes is quoted in the error, so the message says which file was
    // refused.
    EXPECT_NE(error.find("\"cut.wav\": not a sound file libsndfile reads"), std::string::npos) << error;
}

TEST(HostPlayerTest, PlaysThroughADriverOrSaysClearlyWhyNot) {
#if !CE_HAVE_AO
    GTEST_SKIP() << "built without libao";
#endif
    std::string error;
    EXPECT_EQ(sim::audio::HostPlayer::Open("no-such-driver", &error), nullptr);
    EXPECT_NE(error.find("no-such-driver"), std::string::npos) << error;
    EXPECT_EQ(sim::audio::HostPlayer::Open("wav", &error), nullptr);  // a file driver
    // libao's null device takes frames and discards them: the path runs without a sound
    // device on the host.
    auto player = sim::audio::HostPlayer::Open("null", &error);
    ASSERT_NE(player, nullptr) << error;
    // 480 stereo frames, which last 10 ms at 48000 Hz and 15 ms at 32000 Hz.
    const std::vector<int16_t> samples(2 * 480, 1000);
    player->Play(48000, samples.data(), 480);
    player->Play(32000, samples.data(), 480);  // a new rate reopens the device
    // The counts are read only after draining, so both blocks are in them: 480 + 480 = 960.
    // Reopening for the new rate must not lose the first block.
    player->Drain();
    EXPECT_EQ(player->PlayedFrames(), 960u);
    EXPECT_EQ(player->DroppedFrames(), 0u);
}

}  // namespace
}  // namespace audio_test
