// The timeline options and the recording behind them.
#include "timeline_output.h"

#include <chrono>
#include <cstdio>

#include "duration.h"
#include "timeline/timeline.h"

namespace devsim {

// Takes the timeline options out of a command line, then records the run and writes what they ask
// for. A TimelineOutput starts its recorder on construction, so it must exist before the run
// begins. The recording ends once, through Finish, FinishFor or the destructor, whichever comes
// first; finished_ turns later calls into no-ops.
const char kTimelineHelp[] =
    "  --timeline FILE  the run's timeline as Chrome trace-event JSON (open it in Perfetto's\n"
    "                  UI, chrome://tracing or speedscope): a track per thread with its turns\n"
    "                  and waits, the board's moments as marks, counters; device time in us\n"
    "  --timeline-last D  keep only the last D of device time (30s, 5m): memory follows D\n"
    "                  whatever the run's length\n"
    "  --vcd FILE      the board's signals (GPIO lines, external power, amplifier, speaker\n"
    "                  path, DMA run bits, serial line busy, suspend) as a Value Change Dump\n"
    "                  for GTKWave or PulseView\n";

// Arguments it doesn't know go to `rest` in their order, so "run --vcd a.vcd x" leaves "run x". On
// failure `args` stays as it was, but options read before the bad one are already set in
// `options`.
bool TakeTimelineOptions(std::vector<std::string>* args, TimelineOptions* options,
                         std::string* error) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string& arg = (*args)[i];
        if (arg != "--timeline" && arg != "--timeline-last" && arg != "--vcd") {
            rest.push_back(arg);
            continue;
        }
        // An empty value is refused because an empty path later means that the file wasn't asked
        // for.
        if (i + 1 >= args->size() || (*args)[i + 1].empty()) {
            *error = arg + (arg == "--timeline-last" ? " needs a duration, e.g. 30s"
                                                     : " needs a file name");
            return false;
        }
        const std::string& value = (*args)[++i];
        if (arg == "--timeline") {
            options->json_path = value;
        } else if (arg == "--vcd") {
            options->vcd_path = value;
        } else {
            long long ms = 0;
            std::string why;
            // Zero is refused because a `last` of zero stands for "not given". The limit of 365
            // days is 31,536,000,000 ms, too big for 32 bits, hence the LL.
            if (!ParseDuration(value, 365LL * 24 * 3600 * 1000, &ms, &why) || ms <= 0) {
                *error = "--timeline-last " + (why.empty() ? "needs a duration above 0" : why);
                return false;
            }
            options->last = std::chrono::milliseconds(ms);
        }
    }
    args->swap(rest);
    return true;
}

TimelineOutput::TimelineOutput(const TimelineOptions& options, const char* command,
                               ce::clock::Nanos always_keep)
    : options_(options), command_(command) {
    // With no recorder, Finish and FinishFor do nothing.
    if (!options.Wanted() && always_keep.count() <= 0) return;
    // --timeline-last wins over the caller's `always_keep`; with neither above zero, the recorder
    // keeps the whole run.
    const ce::clock::Nanos keep = options.last.count() > 0 ? options.last : always_keep;
    recorder_ = std::make_unique<timeline::Recorder>(keep);
    recorder_->Start();
}

TimelineOutput::~TimelineOutput() {
    Finish();
}

bool TimelineOutput::Finish() {
    if (finished_ || !recorder_) return true;
    finished_ = true;
    recorder_->Stop();
    bool ok = true;
    std::string error;
    // A failed write clears `ok` but doesn't stop the other file from being tried.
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

// Writes to the caller's paths instead of those in the options, which are then never written, as
// the destructor's Finish finds finished_ set. Failures are only printed, not returned.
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
