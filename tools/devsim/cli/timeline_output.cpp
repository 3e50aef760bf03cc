// The timeline options and the recording behind them.
#include "cli/timeline_output.h"

#include <chrono>
#include <cstdio>

#include "cli/command_line.h"
#include "cli/duration.h"
#include "timeline/timeline.h"

namespace devsim {

void DeclareTimelineOptions(CLI::App& app, TimelineOptions* options) {
    constexpr const char* kGroup = "timeline options";
    AddName(app, "--timeline", "FILE", &options->json_path,
            "the run's timeline as Chrome trace-event JSON (open it in Perfetto's UI, "
            "chrome://tracing or speedscope): a track per thread with its turns and waits, the "
            "board's moments as marks, counters; device time in us")
        ->group(kGroup);
    AddParsed<ce::clock::Nanos>(
        app, "--timeline-last", "D", &options->last,
        [](const std::string& text, ce::clock::Nanos* last, std::string* why) {
            long long ms = 0;
            // The upper limit is 365 days in milliseconds, 31536000000, which does not fit in 32
            // bits; hence the LL.
            if (!ParseDuration(text, 365LL * 24 * 3600 * 1000, &ms, why)) return false;
            // Zero is refused because in TimelineOptions it stands for the whole run.
            if (ms <= 0) {
                *why = "needs a duration above 0";
                return false;
            }
            *last = std::chrono::milliseconds(ms);
            return true;
        },
        "keep only the last D of device time (30s, 5m): memory follows D whatever the run's "
        "length")
        ->group(kGroup);
    AddName(app, "--vcd", "FILE", &options->vcd_path,
            "the board's signals (GPIO lines, external power, amplifier, speaker path, DMA run "
            "bits, serial line busy, suspend) as a Value Change Dump for GTKWave or PulseView")
        ->group(kGroup);
}

TimelineOutput::TimelineOutput(const TimelineOptions& options, const char* command,
                               ce::clock::Nanos always_keep)
    : options_(options), command_(command) {
    // The recorder stays null here, and that null is what makes Finish succeed at once and
    // FinishFor do nothing.
    if (!options.Wanted() && always_keep.count() <= 0) return;
    // --timeline-last wins over the caller's always_keep. With --timeline alone and no
    // always_keep, the result is zero, so the whole run is kept.
    const ce::clock::Nanos keep = options.last.count() > 0 ? options.last : always_keep;
    recorder_ = std::make_unique<timeline::Recorder>(keep);
    recorder_->Start();
}

TimelineOutput::~TimelineOutput() {
    // The result is dropped here, so a caller that needs it for its exit status calls Finish
    // itself.
    Finish();
}

bool TimelineOutput::Finish() {
    // Only the first call writes and can return false; later ones return true, as does a run
    // without a recorder.
    if (finished_ || !recorder_) return true;
    // Set before the writing, so a failed file is not tried again by the destructor.
    finished_ = true;
    recorder_->Stop();
    bool ok = true;
    std::string error;
    // Skips a file that was not asked for, so --timeline-last alone writes nothing here. A failure
    // only clears ok, and the other file is still tried.
    const auto write = [&](const std::string& path, bool json, const char* what) {
        if (path.empty()) return;
        if (!(json ? recorder_->WriteJson(path, &error) : recorder_->WriteVcd(path, &error))) {
            std::fprintf(stderr, "devsim %s: cannot write the %s: %s\n", command_.c_str(), what,
                         error.c_str());
            ok = false;
            return;
        }
        std::printf("devsim %s: %s in %s\n", command_.c_str(), what, path.c_str());
    };
    write(options_.json_path, true, "timeline");
    write(options_.vcd_path, false, "board's signals");
    std::fflush(stdout);
    return ok;
}

// Shares finished_ with Finish: whichever runs first decides where the recording goes. After this
// call the destructor writes nothing, and the files named in the options are not made. A failed
// write is only printed, as there is no result to return.
void TimelineOutput::FinishFor(const std::string& json, const std::string& vcd,
                               const char* why) {
    if (finished_ || !recorder_) return;
    finished_ = true;
    recorder_->Stop();
    std::string error;
    if (!json.empty()) {
        if (recorder_->WriteJson(json, &error))
            std::fprintf(stderr, "  timeline %s: %s\n", why, json.c_str());
        else
            std::fprintf(stderr, "  timeline %s not written: %s\n", why, error.c_str());
    }
    if (!vcd.empty()) {
        if (recorder_->WriteVcd(vcd, &error))
            std::fprintf(stderr, "  board's signals %s: %s\n", why, vcd.c_str());
        else
            std::fprintf(stderr, "  board's signals %s not written: %s\n", why, error.c_str());
    }
}

}  // namespace devsim
