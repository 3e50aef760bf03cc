// Playing sound files from the front panel and measuring what comes out.
#include "panel/panel_audio.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/console.h"
#include "device/handheld.h"
#include "device/player.h"
#include "panel/panel_hub.h"
#include "sim/audio/pxa27x_ac97.h"
#include "sim/audio/pxa27x_dma.h"
#include "sim/audio/wav.h"
#include "sim/board/board.h"

namespace devsim {

using nlohmann::json;

// Plays uploaded sounds on the handheld's board and reports on them from the device loop. Play
// hands each sound to one shared Player, created by the first sound, so later sounds join the same
// recording. Round, called repeatedly, passes on level peaks, notes speaker path changes and new
// underruns, and closes the playing once the Player has finished. Finish, reached from Round or
// Stop, turns the Player's report into the summary Describe shows. A non-null player_ means a
// playing is open, and playing_ lists its names.
PanelAudio::PanelAudio(LiveHandheld& unit, std::string folder)
    : unit_(unit), folder_(std::move(folder)) {
    if (sim::Board* board = unit_.Board()) {
        // A long run keeps no frames in memory: the levels and the WAV file are enough.
        board->LineOutput().SetKeepFrames(false);
        board->SpeakerOutput().SetKeepFrames(false);
        speaker_on_ = board->Ac97().SpeakerPathOn();
    }
}

// Defined here, where Player is a complete type: the header only declares it, and unique_ptr needs
// the full type to delete it.
PanelAudio::~PanelAudio() = default;

std::string PanelAudio::Play(const std::string& name, const std::string& path, Console& console) {
    std::error_code ignored;
    if (path.empty()) return "a sound file to play is sent to /api/audio/play";
    sim::audio::PcmFile file;
    std::string error;
    const bool read = sim::audio::ReadPcmFile(path, &file, &error);
    // Removed before the first check of the result, so the upload is gone whether it was read,
    // refused or found no board to play on.
    std::filesystem::remove(path, ignored);
    sim::Board* board = unit_.Board();
    if (!read) {
        // The reader names the file by its path, which is this run's own; the page knows it
        // by the name it sent.
        const size_t at = error.find(path);
        if (at != std::string::npos) error.replace(at, path.size(), name);
        return error;
    }
    if (!unit_.AudioUp() || !board) return unit_.AudioSummary();
    const std::string recording = (std::filesystem::path(folder_) / kLineRecordingFile).string();
    if (!player_) {
        // The recording is set up before the first sound is handed over. If it cannot be opened,
        // the player is dropped again, so the next call starts afresh.
        player_ = std::make_unique<Player>(*board);
        if (!player_->WriteLineOutput(recording, &error)) {
            player_.reset();
            return "cannot record the line output: " + error;
        }
        playing_.clear();
    }
    // Built before the move below, which empties `file`, but logged only once the player has
    // accepted the sound.
    const std::string line = "plays \"" + name + "\" through SonicBay: " + DescribeSound(file);
    std::vector<sim::audio::PcmFile> files;
    files.push_back(std::move(file));
    if (!player_->Play(std::move(files), &error)) {
        // An empty list means this call created the player, so it is closed again. Otherwise
        // earlier sounds are still playing and must keep their player.
        if (playing_.empty()) {
            player_->Finish();
            player_.reset();
        }
        return error;
    }
    // After a.wav and b.wav this holds "a.wav", "b.wav", each name in its own quotes.
    playing_ += (playing_.empty() ? "\"" : ", \"") + name + "\"";
    console.Stamped(line);
    return "";
}

void PanelAudio::Round(PanelHub& hub, Console& console) {
    sim::Board* board = unit_.Board();
    if (!board) return;
    const sim::audio::Peaks line = board->LineOutput().TakePeaks();
    const sim::audio::Peaks speaker = board->SpeakerOutput().TakePeaks();
    // A round in which neither output produced frames adds no entry to the levels.
    if (line.frames > 0 || speaker.frames > 0) {
        char text[160];
        std::snprintf(text, sizeof text, "[%.3f,%u,%u,%u,%u,%llu]", DeviceSeconds(), line.left,
                      line.right, speaker.left, speaker.right,
                      static_cast<unsigned long long>(line.frames));
        hub.AddLevel(text);
    }
    const bool speaker_on = board->Ac97().SpeakerPathOn();
    if (speaker_on != speaker_on_)
        console.Stamped(speaker_on ? "the speaker path switches on" : "the speaker path switches off");
    speaker_on_ = speaker_on;
    unsigned underruns = 0;
    for (const sim::audio::DmaRun& run : board->Dma().Runs()) underruns += run.underruns;
    // The sum over the DMA runs is a running total, so only its growth is told: a rise from 3 to 5
    // logs 2 underruns.
    if (underruns > underruns_seen_)
        console.Stamped("the audio DMA ran late: " + std::to_string(underruns - underruns_seen_) +
                        (underruns - underruns_seen_ == 1 ? " underrun" : " underruns"));
    underruns_seen_ = underruns;
    if (player_ && player_->Finished()) Finish(console);
}

void PanelAudio::Finish(Console& console) {
    const PlayReport report = player_->Finish();
    player_.reset();
    std::error_code error;
    const std::filesystem::path folder(folder_);
    // Renamed only after the player is finished and gone, so the download name never stands for a
    // recording in progress.
    std::filesystem::rename(folder / kLineRecordingFile, folder / kLineOutputFile, error);
    line_output_ = !error && report.output_errors.empty();
    last_ = {
        {"files", playing_},
        {"frames", report.frames},
        {"output_rate_hz", report.output_rate_hz},
        {"underruns", report.underruns},
        {"repeats", report.repeats},
        {"seconds", std::chrono::duration<double>(report.ended - report.started).count()},
    };
    console.Stamped("played " + playing_ + ": " + std::to_string(report.frames) +
                    " frames reached the codec at " + std::to_string(report.output_rate_hz) +
                    " Hz, " + std::to_string(report.underruns) + " underruns, " +
                    std::to_string(report.repeats) + " repeats" +
                    (report.output_errors.empty() ? "" : "; " + report.output_errors));
    // Cleared last, because both the report and the console line above still need the names.
    playing_.clear();
}

void PanelAudio::Stop(Console& console) {
    if (player_) Finish(console);
}

json PanelAudio::Describe() {
    json audio = {{"device", unit_.AudioSummary()}, {"up", unit_.AudioUp()}};
    sim::Board* board = unit_.Board();
    if (board) {
        audio["speaker_path_on"] = board->Ac97().SpeakerPathOn();
        audio["amplifier_on"] = board->AmplifierOn();
        audio["codec_rate_hz"] = board->Ac97().DacRate();
    }
    // This is the total as of the last Round, not a fresh count.
    audio["underruns"] = underruns_seen_;
    audio["playing"] = player_ != nullptr;
    if (player_) {
        const PlayProgress p = player_->Progress();
        audio["progress"] = {{"played_s", p.played_s}, {"left_s", p.left_s}, {"streams", p.streams}};
        audio["files"] = playing_;
    }
    audio["line_output"] = line_output_;
    // Stays null until a first playing has finished.
    audio["last"] = last_.is_null() ? json(nullptr) : last_;
    return audio;
}

}  // namespace devsim
