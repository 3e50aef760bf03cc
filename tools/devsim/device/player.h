// Plays sound files through SonicBay on a booted handheld, the way an application does:
// one wave-out stream per file, opened and fed through the platform's wave calls
// (waveOutOpen ... waveOutClose to "WAV1:"). Each file's whole data is queued as a series
// of headers while its stream is paused, and the streams of one Play are restarted in
// file order once all of them are queued, so the player itself never makes a gap in
// the output. It reports progress from the streams' positions, and at the end what
// reached the codec (frames, the DMA controller's underruns and repeats) and how the
// speaker path switched; the line and speaker outputs can be written to WAV files and the
// speaker played on the host's sound device.
//
// Every call is made on one platform thread: the thread that booted the handheld (its
// platform clock, real or virtual, paces the playing), or one the platform started. The
// handheld must have "WAV1:" up and outlive the player. Play may be called again while
// earlier streams still play (they are mixed); Finish ends them all.
//
//   devsim::Player player(*unit.Board());
//   std::string error;
//   if (!player.Configure({.output_rate_hz = 44100}, &error)) Fail(error);
//   player.WriteLineOutput("line.wav", &error);
//   sim::audio::PcmFile song;
//   if (!sim::audio::ReadPcmFile("song.wav", &song, &error)) Fail(error);
//   if (!player.Play({std::move(song)}, &error)) Fail(error);
//   while (!player.Finished()) { Sleep(100); Show(player.Progress()); }
//   devsim::PlayReport report = player.Finish();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ce/clock.h"
#include "ce/mmsystem.h"
#include "ce/types.h"
#include "sim/audio/audio_output.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/audio/wav.h"

namespace sim {
class Board;
}

namespace devsim {

// The header size the player cuts a file's data into (the last header holds the rest).
constexpr DWORD kPlayHeaderBytes = 16384;
// The largest device and stream volume (a platform volume's left half; the driver uses
// no more of it).
constexpr DWORD kMaxPlayVolume = 0xFFFF;

struct PlaySettings {
    // The output rate, set with SonicBay's control code 4 on "WAV1:" (the driver refuses
    // rates other than 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and 48000).
    std::optional<DWORD> output_rate_hz;
    // The device volume (waveOutSetVolume on the device), 0 to kMaxPlayVolume.
    std::optional<DWORD> device_volume;
    // Each stream's volume, 0 to kMaxPlayVolume, and playback rate (16.16 fixed point,
    // 0x10000 plays at the file's own speed; not 0, which never advances).
    std::optional<DWORD> stream_volume;
    std::optional<DWORD> playback_rate;
};

// How far the streams have come: of the longest one, the device time played and left.
struct PlayProgress {
    double played_s = 0;
    double left_s = 0;
    size_t streams = 0;       // streams of this player
    size_t headers_done = 0;  // headers returned with MM_WOM_DONE, of headers_total
    size_t headers_total = 0;
};

struct PlayReport {
    ce::clock::Nanos started{};  // device time of the first Play
    ce::clock::Nanos ended{};    // when Finish found the output stopped
    size_t streams = 0;
    DWORD output_rate_hz = 0;  // what "WAV1:" answers to control code 3
    // The DMA runs since the first Play: frames delivered to the codec, descriptors
    // whose half was refilled while it played, and halves played with the bytes of
    // their last transfer (silence played twice counts too).
    uint64_t frames = 0;
    unsigned underruns = 0;
    unsigned repeats = 0;
    unsigned dma_runs = 0;
    // The speaker path's changes since the first Play (opening the first stream turns
    // it on; the driver turns it off 50 ms after the last stream closed).
    std::vector<sim::audio::SpeakerChange> speaker_changes;
    bool speaker_on_before = false;  // the path's state when the first Play came
    // Errors of the WAV outputs ("" when none), e.g. a write that failed.
    std::string output_errors;
    bool interrupted = false;  // Finish came before the streams were done
};

// A sound file as the player tells it: "44100 Hz, stereo, 16 bits, 2.50 s", and for a
// converted file what it was ("(FLAC (FLAC Lossless Audio Codec), Signed 16 bit PCM,
// converted to 16-bit PCM)").
std::string DescribeSound(const sim::audio::PcmFile& file);

class Player {
  public:
    explicit Player(sim::Board& board);
    ~Player();  // Finish, if it has not run
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Sets the output rate and the device volume now, and keeps the stream settings for
    // every later Play. False with the reason (the driver refused the rate, a volume out
    // of range, a playback rate of 0) and nothing changed.
    bool Configure(const PlaySettings& settings, std::string* error);

    // Writes what reaches the line output, or what the speaker plays, from the first
    // transfer on, to a 16-bit stereo WAV file at the codec's rate, until Finish. False
    // when the file cannot be created.
    bool WriteLineOutput(const std::string& path, std::string* error);
    bool WriteSpeakerOutput(const std::string& path, std::string* error);
    // Plays the speaker output on the host's sound device until Finish; false with a
    // clear reason where the host has none.
    bool Listen(std::string* error);

    // Opens one stream per file, in order, queues each file's data paused, then restarts
    // them in the same order. False with the reason when a stream does not open or a
    // header is refused; the streams of this call are then closed again and nothing of
    // them plays.
    bool Play(std::vector<sim::audio::PcmFile> files, std::string* error);

    PlayProgress Progress();
    // Every header of every stream is done and the DMA has stopped (at once when
    // nothing had data to play).
    bool Finished();

    // Closes the streams (resetting those still playing), waits the driver's 50 ms until
    // the speaker path has switched off, ends the outputs and reports. The player may
    // then Play again, as a new run.
    PlayReport Finish();

  private:
    struct Stream;
    static void Callback(HWAVEOUT wave, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                         DWORD_PTR param2);
    bool Open(sim::audio::PcmFile file, Stream* stream, std::string* error);
    void Close(Stream* stream);
    bool DmaStopped();
    // An output to a stream target, written to a file first and copied there at the end.
    struct PendingCopy {
        std::string temporary;  // "" when the output goes straight to its file
        std::string target;
    };
    bool StartOutput(sim::audio::AudioOutput& output, const std::string& path, PendingCopy* copy,
                     std::string* error);
    PendingCopy line_copy_, speaker_copy_;
    // Whether a DMA run plays now (of this player's or another's).
    bool DmaRunning();
    // A stream that starts the idle output with one frame of silence, and its end.
    HWAVEOUT StartSilence();
    void StopSilence(HWAVEOUT wave);

    sim::Board& board_;
    WAVEHDR silence_header_{};
    int16_t silence_frame_[1] = {0};
    PlaySettings settings_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::optional<ce::clock::Nanos> started_;
    bool line_out_ = false, speaker_out_ = false, listening_ = false;
};

}  // namespace devsim
