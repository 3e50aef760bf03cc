// The results of a soak that a machine reads: a JSON line for each seed (--report FILE),
// a JUnit XML file with one test case for each seed (--junit FILE, for CI dashboards), and
// the reading back of those lines, which devsim soak-report merges across shards.
//
// A seed's line holds the seed, its schedule, the device days it covered, the count of each
// kind of event, its result ("passed" or "failed", with the failure), the host seconds it
// took, its device trace's hash and event count, the command that replays it, and the
// campaign and shard it belongs to:
//
//   {"seed":7,"schedule":"fifo","device_days":0.0512,"events":{"pack swapped":1,...},
//    "result":"passed","host_seconds":0.81,"trace_hash":"b73a6d4ca03905fe",
//    "trace_events":7548,"replay":"devsim soak --seeds 1 --first 7 --days 0.05",
//    "campaign":{"first":1,"seeds":100,"days":0.05,"schedule":"fifo"},"shard":"0/4"}
//
//   SoakResultFiles files;
//   if (!files.Open("shard-0.jsonl", "shard-0.xml", campaign, shard, &error)) Fail(error);
//   files.Add(record);  // written and flushed at once; the JUnit file at Finish
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "soak/soak_shard.h"

namespace devsim {

// What every seed of a campaign shares: the seeds one process would run and how.
struct SoakCampaign {
    uint64_t first = 1;
    uint64_t seeds = 1;
    double days = 1;
    std::string schedule = "fifo";  // as --schedule names it, before a seed is put in
    bool operator==(const SoakCampaign&) const = default;
    std::string Describe() const;  // "seeds 1 to 100, 0.05 device days each, schedule fifo"
};

struct SeedRecord {
    uint64_t seed = 0;
    std::string schedule;  // the seed's own ("pct:7:3")
    double device_days = 0;
    std::vector<std::pair<std::string, uint64_t>> events;  // by kind, in the soak's order
    bool passed = true;
    std::string failure;  // why it failed
    double host_seconds = 0;
    uint64_t trace_hash = 0;
    uint64_t trace_events = 0;
    std::string replay;
};

// A seed's JSON line (without its line end), and the reading of one: nullopt with *error
// saying what is wrong with it.
std::string SeedLine(const SeedRecord& record, const SoakCampaign& campaign, const SoakShard& shard);
struct ReadSeedLine {
    SeedRecord record;
    SoakCampaign campaign;
    SoakShard shard;
};
std::optional<ReadSeedLine> ParseSeedLine(const std::string& line, std::string* error);
// A trace hash as the lines hold it: 16 hexadecimal digits.
std::string TraceHashText(uint64_t hash);

// A JUnit XML document: one test suite named `suite`, one test case for each record.
std::string JUnitText(const std::string& suite, const SoakCampaign& campaign,
                      const std::vector<SeedRecord>& records);

// The soak's result files. The JSON lines file is made anew at Open and gets each seed's
// line as soon as the seed ends, so a shard that is killed keeps what it ran; the JUnit
// file is written at Open (no test cases yet) and again at Finish.
class SoakResultFiles {
  public:
    SoakResultFiles() = default;
    ~SoakResultFiles();
    SoakResultFiles(const SoakResultFiles&) = delete;
    SoakResultFiles& operator=(const SoakResultFiles&) = delete;

    // Either path may be empty (that file is not written). False with *error.
    bool Open(const std::string& report_path, const std::string& junit_path,
              const SoakCampaign& campaign, const SoakShard& shard, std::string* error);
    // False with *error when the line cannot be written.
    bool Add(const SeedRecord& record, std::string* error);
    // Writes the JUnit file with every record added; false with *error. Called again (by
    // the destructor too) it writes again only when records were added since.
    bool Finish(std::string* error);

  private:
    std::string SuiteName() const;

    std::string junit_path_;
    std::FILE* report_ = nullptr;
    std::string report_path_;
    SoakCampaign campaign_;
    SoakShard shard_;
    std::vector<SeedRecord> records_;
    size_t written_ = 0;  // records in the JUnit file as last written
};

}  // namespace devsim
