// The timeline options of devsim run, play, replay, soak and serve, and the recording they
// ask for:
//   --timeline FILE        the run as Chrome trace-event JSON (Perfetto, chrome://tracing,
//                          speedscope), in microseconds of device time
//   --timeline-last D      only the last D of device time (30s, 5m): a flight recorder whose
//                          memory follows D, not the run's length
//   --vcd FILE             the board's signals as a Value Change Dump (GTKWave, PulseView)
//
//   devsim::TimelineOutput timeline(context.timeline, "run");
//   ... boot and run the device ...
//   return timeline.Finish() ? 0 : 1;   // writes the files, says where
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ce/clock.h"

namespace CLI {
class App;
}

namespace devsim {

namespace timeline {
class Recorder;
}

struct TimelineOptions {
    std::string json_path;
    std::string vcd_path;
    ce::clock::Nanos last{0};  // zero: the whole run
    bool Wanted() const { return !json_path.empty() || !vcd_path.empty() || last.count() > 0; }
};

// Declares --timeline, --timeline-last and --vcd on a command's parser, filling `options`.
void DeclareTimelineOptions(CLI::App& app, TimelineOptions* options);

class TimelineOutput {
  public:
    // Records when the options ask for anything, or always with `always_keep` (the front
    // panel's last seconds): then the last `always_keep` unless --timeline-last says.
    TimelineOutput(const TimelineOptions& options, const char* command,
                   ce::clock::Nanos always_keep = ce::clock::Nanos{0});
    // Writes what Finish has not written yet.
    ~TimelineOutput();
    TimelineOutput(const TimelineOutput&) = delete;
    TimelineOutput& operator=(const TimelineOutput&) = delete;

    // Stops recording and writes the files the options name, each said on standard output;
    // false (with the reason on standard error) when one could not be written.
    bool Finish();
    // Stops recording and writes it to `json` and `vcd` (either may be empty) instead of
    // the files the options name, each said on standard error: a failure's report.
    void FinishFor(const std::string& json, const std::string& vcd, const char* why);
    // The recorder, null when nothing is recorded.
    timeline::Recorder* recorder() { return recorder_.get(); }
    const TimelineOptions& options() const { return options_; }

  private:
    TimelineOptions options_;
    std::string command_;
    std::unique_ptr<timeline::Recorder> recorder_;
    bool finished_ = false;
};

}  // namespace devsim
