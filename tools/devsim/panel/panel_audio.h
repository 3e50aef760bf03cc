// The front panel's audio, on devsim serve's device loop: a sound file the page sends is
// played through SonicBay (devsim::Player, as devsim play does), what reaches the line and
// the speaker outputs is measured as level peaks each round, the speaker path's switching
// and the DMA's underruns are told as events, and the line output of each playing is kept
// as a WAV file that the page can download.
//
//   devsim::PanelAudio audio(unit, folder);          // folder: this run's own, for WAVs
//   audio.Play("tone.wav", uploaded_path, console);  // "" when it plays
//   audio.Round(hub, console);                       // every round of the loop
//   state["audio"] = audio.Describe();
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace devsim {

class Console;
class LiveHandheld;
class PanelHub;
class Player;

// The finished line output's file name in the audio folder, and the one being written.
constexpr const char* kLineOutputFile = "line.wav";
constexpr const char* kLineRecordingFile = "line-recording.wav";

class PanelAudio {
  public:
    PanelAudio(LiveHandheld& unit, std::string folder);
    ~PanelAudio();
    PanelAudio(const PanelAudio&) = delete;
    PanelAudio& operator=(const PanelAudio&) = delete;

    // Reads the sound file at `path` (sent as `name`) and plays it, mixed with whatever
    // plays already; the file is removed. Returns why it cannot play, or "".
    std::string Play(const std::string& name, const std::string& path, Console& console);
    // The levels since the last round, the speaker path's changes, and the end of a playing.
    void Round(PanelHub& hub, Console& console);
    nlohmann::json Describe();
    // Ends a playing still going (before the handheld shuts down).
    void Stop(Console& console);

  private:
    void Finish(Console& console);

    LiveHandheld& unit_;
    std::string folder_;
    std::unique_ptr<Player> player_;
    std::string playing_;  // the names playing, for the report
    bool speaker_on_ = false;
    unsigned underruns_seen_ = 0;
    bool line_output_ = false;  // a finished line output is there to download
    nlohmann::json last_;       // the report of the last playing
};

}  // namespace devsim
