// devsim soak-report: merges the JSON lines of soak shards (devsim soak --report) into one
// summary of the campaign: its seeds, device days and events by kind, the failed seeds
// with the commands that replay them, and the slowest seeds; it says which seeds of the
// campaign have no record and which ran more than once.
//
//   devsim soak-report reports/shard-*.jsonl --junit campaign.xml
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/command_line.h"
#include "cli/output_file.h"
#include "soak/soak_report.h"

namespace devsim {
namespace {

// Printed as the footer of the command's help. It spells out the exit statuses that RunSoakReport
// returns, so a change to what counts as a failure there has to be made here too.
const char kNotes[] =
    "Reads the JSON lines that devsim soak --report wrote, one file for each shard of a\n"
    "campaign (or any mix of them), and prints the campaign's summary. Exits 1 when a seed\n"
    "failed, when a seed of the campaign has no record (a shard that did not run, or stopped\n"
    "at its failed seed), or when a seed ran twice with different results; 2 when a file\n"
    "cannot be read or holds another campaign's seeds. A line that is not a seed's record\n"
    "is named and left out, and makes the status 1 as well.\n";

// Filled by the command-line parser through the pointers that DeclareSoakReport hands out, and
// read once by RunSoakReport. An empty junit means that no XML is written, and a slowest of 0
// drops the list of slow seeds.
struct ReportOptions {
    std::vector<std::string> files;
    std::string junit;
    uint64_t slowest = 5;
};

// One record together with the file and the line (counted from 1) it was read from, so that each
// message about a seed can point back to its report.
struct Place {
    std::string file;
    size_t line = 0;
    SeedRecord record;
    SoakShard shard;
    std::string Where() const { return file + " line " + std::to_string(line); }
};

// Decides whether two records of one seed describe the same run: result, trace hash, number of
// trace events and counts by kind must all agree. Host time is left out, because the same run
// takes a different time on another machine or under another load.
bool SameRun(const SeedRecord& a, const SeedRecord& b) {
    return a.passed == b.passed && a.trace_hash == b.trace_hash && a.trace_events == b.trace_events &&
           a.events == b.events;
}

// Ranges of seeds, "3, 7 to 9, 12", at most `most` of them.
std::string Ranges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, size_t most) {
    // Both ends of a range are inclusive, and a range of one seed prints as a single number. With
    // most = 2, the ranges 3-3, 7-9, 12-12 and 15-18 give "3, 7 to 9 and 2 more ranges".
    std::string text;
    for (size_t i = 0; i < ranges.size() && i < most; ++i) {
        if (i) text += ", ";
        text += std::to_string(ranges[i].first);
        if (ranges[i].second != ranges[i].first) text += " to " + std::to_string(ranges[i].second);
    }
    if (ranges.size() > most) text += " and " + std::to_string(ranges.size() - most) + " more ranges";
    return text;
}

// Works in three steps: read every file into a map by seed, derive totals, failures, repeats and
// gaps from that map, then print. Input that cannot be used returns 2 during the first step,
// before any of the summary reaches stdout.
int RunSoakReport(const ReportOptions& options) {
    const std::vector<std::string>& files = options.files;
    const std::string& junit = options.junit;
    const uint64_t slowest = options.slowest;

    // Every record, by seed; the campaign of the first record and where it came from.
    std::map<uint64_t, std::vector<Place>> seeds;
    SoakCampaign campaign;
    std::string campaign_from;
    // Lines that do not parse are only counted here. They do not stop the reading, but one of them
    // is enough to turn the final status to 1.
    size_t damaged = 0;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "devsim soak-report: cannot read \"%s\": %s\n", file.c_str(),
                         std::strerror(errno));
            return 2;
        }
        std::string text, error;
        for (size_t number = 1; std::getline(in, text); ++number) {
            // Blank lines are not damage. The file is opened as binary, so a line ending in CR LF
            // keeps its CR, which is why \r counts as blank here. The loop still advances the
            // number, so the lines named in messages match the file.
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            std::optional<ReadSeedLine> read = ParseSeedLine(text, &error);
            Place place{file, number, {}, {}};
            if (!read) {
                std::fprintf(stderr, "devsim soak-report: %s is not a seed's record (%s): left out\n",
                             place.Where().c_str(), error.c_str());
                ++damaged;
                continue;
            }
            // campaign_from doubles as the flag that a campaign is known: Where() always contains
            // " line ", so it is never empty once set. The first line that parses, in whichever
            // file, fixes the campaign, and every later record must match it.
            if (campaign_from.empty()) {
                campaign = read->campaign;
                campaign_from = place.Where();
            } else if (!(read->campaign == campaign)) {
                std::fprintf(stderr,
                             "devsim soak-report: %s is of another campaign (%s) than %s (%s)\n",
                             place.Where().c_str(), read->campaign.Describe().c_str(),
                             campaign_from.c_str(), campaign.Describe().c_str());
                return 2;
            }
            place.record = std::move(read->record);
            place.shard = read->shard;
            // A repeated seed is appended rather than replaced, so front() is the first record in
            // the order of the files on the command line.
            seeds[place.record.seed].push_back(std::move(place));
        }
        // Reaching the end of the file also ends the getline loop but does not set bad(), so only
        // a real read error gets here. Without this test a report cut short by such an error would
        // pass for a complete one.
        if (in.bad()) {
            std::fprintf(stderr, "devsim soak-report: cannot read \"%s\": %s\n", file.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    // Everything below can rely on at least one record, and so on a campaign that has been set.
    if (seeds.empty()) {
        std::fprintf(stderr, "devsim soak-report: no seed's record in %zu file%s\n", files.size(),
                     files.size() == 1 ? "" : "s");
        return 1;
    }

    // Totals over each seed's first record, in the order of the seeds (as one process
    // would add them up).
    std::vector<std::pair<std::string, uint64_t>> by_kind;
    std::vector<SeedRecord> records;
    // These point into the vectors held by seeds, so nothing may be added to that map from here
    // on. The later seeds[...] lookups use only seeds that are already in it and insert nothing.
    std::vector<const Place*> failed, twice, slow;
    double device_days = 0;
    size_t differing = 0;
    for (const auto& [seed, places] : seeds) {
        const SeedRecord& r = places.front().record;
        records.push_back(r);
        device_days += r.device_days;
        for (const auto& event : r.events) {
            auto it = std::find_if(by_kind.begin(), by_kind.end(),
                                   [&](const auto& k) { return k.first == event.first; });
            // insert returns an iterator to the new element, which stays valid even when the
            // vector had to grow. Kinds keep the order in which they first appear.
            if (it == by_kind.end()) it = by_kind.insert(by_kind.end(), {event.first, 0});
            it->second += event.second;
        }
        bool any_failed = false, all_same = true;
        for (const Place& p : places) {
            any_failed = any_failed || !p.record.passed;
            all_same = all_same && SameRun(p.record, r);
        }
        // One failed run among several is enough to fail the seed, and the seed is counted once
        // however often it failed. The pointer is to the first record, which may itself have
        // passed.
        if (any_failed) failed.push_back(&places.front());
        if (places.size() > 1) twice.push_back(&places.front());
        if (!all_same) ++differing;
        slow.push_back(&places.front());
    }
    std::vector<std::pair<uint64_t, uint64_t>> missing;
    uint64_t missing_count = 0, expected = campaign.first;
    // Example: a campaign of 10 seeds from 1 with records for 1, 2 and 5. The call for 5 finds
    // expected at 3 and adds 3 to 4; the closing call with 11 adds 6 to 10, so 7 are missing. The
    // comparison also keeps the unsigned subtraction from wrapping when there is no gap. It
    // depends on the map handing out seeds in rising order.
    const auto gap_to = [&](uint64_t end) {  // seeds expected..end-1 have no record
        if (end > expected) {
            missing.emplace_back(expected, end - 1);
            missing_count += end - expected;
        }
    };
    for (const auto& entry : seeds) {
        gap_to(entry.first);
        expected = entry.first + 1;
    }
    gap_to(campaign.first + campaign.seeds);

    uint64_t events = 0;
    for (const auto& k : by_kind) events += k.second;
    std::printf("devsim soak-report: %zu seeds of %" PRIu64 " (%s) in %zu report%s: %zu passed, %zu failed\n",
                seeds.size(), campaign.seeds, campaign.Describe().c_str(), files.size(),
                files.size() == 1 ? "" : "s", seeds.size() - failed.size(), failed.size());
    std::printf("  %.2f device days in all (with start-ups and resumes), %" PRIu64 " events:\n",
                device_days, events);
    for (const auto& [kind, count] : by_kind) std::printf("  %8" PRIu64 "  %s\n", count, kind.c_str());
    // Stable, so seeds with equal host time stay in the order of their numbers and the list comes
    // out the same each time.
    std::stable_sort(slow.begin(), slow.end(), [](const Place* a, const Place* b) {
        return a->record.host_seconds > b->record.host_seconds;
    });
    if (slowest > 0) {
        std::printf("  slowest seeds:\n");
        for (size_t i = 0; i < slow.size() && i < slowest; ++i) {
            const Place& p = *slow[i];
            std::printf("  %8.3f s  seed %" PRIu64 " (%s), %.4f device days, shard %s\n",
                        p.record.host_seconds, p.record.seed, p.record.schedule.c_str(),
                        p.record.device_days, p.shard.Text().c_str());
        }
    }
    for (const Place* p : failed) {
        // The failed list holds only the first record of each seed, so all its runs are walked
        // again and the passed ones skipped. Each failed run gets its own replay command and
        // source.
        for (const Place& run : seeds[p->record.seed]) {
            if (run.record.passed) continue;
            std::printf("failed: seed %" PRIu64 " (%s) after %.4f device days: %s\n  replay: %s\n  (%s)\n",
                        run.record.seed, run.record.schedule.c_str(), run.record.device_days,
                        run.record.failure.c_str(), run.record.replay.c_str(), run.Where().c_str());
        }
    }
    if (missing_count)
        std::printf("missing: %" PRIu64 " of the campaign's seeds have no record: %s%s\n", missing_count,
                    Ranges(missing, 20).c_str(),
                    failed.empty() ? "" : " (a shard stops at its first failed seed)");
    for (const Place* p : twice) {
        const std::vector<Place>& places = seeds[p->record.seed];
        bool same = true;
        std::string where;
        for (const Place& run : places) {
            same = same && SameRun(run.record, p->record);
            where += (where.empty() ? "" : "; ") + run.Where() + ": " +
                     (run.record.passed ? "passed" : "failed") + ", trace " + TraceHashText(run.record.trace_hash);
        }
        std::printf("ran %s: seed %" PRIu64 " (%s)%s\n", places.size() == 2 ? "twice" : "more than twice",
                    p->record.seed, where.c_str(),
                    same ? ", the same run each time" : ", differently: the seed does not name one run");
    }
    if (!junit.empty()) {
        std::string error;
        // The XML is built from the first record of each seed, like the totals. By now the summary
        // has been printed; a failed write returns 2 and leaves out the closing verdict.
        if (!WriteOutput(junit, JUnitText("devsim soak, " + campaign.Describe(), campaign, records), &error)) {
            std::fprintf(stderr, "devsim soak-report: %s\n", error.c_str());
            return 2;
        }
    }
    // Collects every reason for status 1. A seed that ran more than once with the same result is
    // reported above but is not a reason.
    std::vector<std::string> wrong;
    if (!failed.empty())
        wrong.push_back(std::to_string(failed.size()) + (failed.size() == 1 ? " seed" : " seeds") + " failed");
    if (missing_count) wrong.push_back(std::to_string(missing_count) + " missing");
    if (differing) wrong.push_back(std::to_string(differing) + " ran differently twice");
    if (damaged) wrong.push_back(std::to_string(damaged) + (damaged == 1 ? " damaged line" : " damaged lines"));
    const bool bad = !wrong.empty();
    if (bad) {
        std::string text;
        for (const std::string& w : wrong) text += (text.empty() ? "" : ", ") + w;
        std::printf("devsim soak-report: the campaign did not pass: %s\n", text.c_str());
    }
    return bad ? 1 : 0;
}

Runner DeclareSoakReport(CLI::App& app) {
    // Shared because the parser writes through these pointers after this function has returned.
    // The returned lambda holds a copy of the pointer, which keeps the options alive until the
    // command runs.
    auto options = std::make_shared<ReportOptions>();
    AddArguments(app, "REPORT.jsonl", &options->files, "the shards' reports");
    AddParsed<uint64_t>(
        app, "--slowest", "N", &options->slowest,
        [](const std::string& text, uint64_t* slowest, std::string* why) {
            // At most nine digits, so the largest value is 999999999 and stoull can neither
            // overflow nor throw. Signs, spaces and an empty text are refused; leading zeros are
            // accepted, so "007" is 7.
            if (text.empty() || text.size() > 9 ||
                text.find_first_not_of("0123456789") != std::string::npos) {
                *why = "needs a whole number, not \"" + text + "\"";
                return false;
            }
            *slowest = std::stoull(text);
            return true;
        },
        "how many of the slowest seeds (by host time) to list (default 5)");
    AddName(app, "--junit", "FILE", &options->junit,
            "also writes the campaign as JUnit XML, one test case for each seed");
    app.footer(kNotes);
    return [options](Context&) { return RunSoakReport(*options); };
}

const Command soak_report{"soak-report",
                          "merges soak shards' reports (devsim soak --report) into one summary; "
                          "exits 1 when a seed failed or is missing",
                          DeclareSoakReport};

}  // namespace
}  // namespace devsim
