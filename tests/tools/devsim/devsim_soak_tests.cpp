// devsim soak as CI runs it: a few short seeds pass, and the options are checked. A
// campaign split into shards runs the seeds of one process, each once and each the same
// run, and devsim soak-report merges the shards' reports and says what went wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "devsim_process.h"
#include "tools/devsim/soak/soak_shard.h"

namespace devsim_test {
namespace {

using Json = nlohmann::json;

// devsim soak with `env` (NAME=VALUE words) in an environment without a shard's variables,
// so that a test run inside a Slurm array or a Kubernetes job runs as it does anywhere.
Result Soak(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> prefix = {"env", "-u", "SLURM_ARRAY_TASK_ID", "-u", "JOB_COMPLETION_INDEX"};
    prefix.insert(prefix.end(), env.begin(), env.end());
    std::vector<std::string> words = {"soak"};
    words.insert(words.end(), args.begin(), args.end());
    return devsim_test::Run(words, "", prefix);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A report's records by seed; a seed that appears twice fails the test.
std::map<uint64_t, Json> Records(const std::filesystem::path& path) {
    std::map<uint64_t, Json> records;
    for (const std::string& line : Lines(ReadFile(path))) {
        Json record = Json::parse(line);
        const uint64_t seed = record.at("seed").get<uint64_t>();
        EXPECT_TRUE(records.emplace(seed, record).second) << "seed " << seed << " twice in " << path;
    }
    return records;
}

// The totals block of a summary: from the line of device days to the last kind of event.
std::string Totals(const std::string& out) {
    const size_t start = out.find("device days in all");
    const size_t end = out.find("sound played as devsim play plays it", start);
    if (start == std::string::npos || end == std::string::npos) return "no totals in: " + out;
    return out.substr(out.rfind('\n', start) + 1, end - out.rfind('\n', start));
}

TEST(DevsimSoakTest, ShortSeedsPassAndSayWhatRan) {
    const Result r = Soak({"--seeds", "3", "--first", "40", "--days", "0.01", "--verbose"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("seed 40: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 seeds passed (40 to 42)"), std::string::npos) << r.out;
}

// A seed under a pct schedule is one run: its trace hash is the same in another process,
// and the check that runs each seed twice finds the two runs the same.
TEST(DevsimSoakTest, ASeedUnderAScheduleRunsTheSameEveryTime) {
    const std::vector<std::string> args = {"soak", "--seeds", "3", "--first", "7", "--days", "0.01",
                                           "--schedule", "pct", "--verbose"};
    const Result first = devsim_test::Run(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("trace "), std::string::npos) << first.out;
    auto hashes = [](const std::string& out) {
        std::string lines;
        for (size_t at = out.find("trace "); at != std::string::npos; at = out.find("trace ", at + 1))
            lines += out.substr(at, out.find('\n', at) - at) + "\n";
        return lines;
    };
    const Result second = devsim_test::Run(args);
    EXPECT_EQ(hashes(second.out), hashes(first.out));
    std::vector<std::string> checked = args;
    checked.push_back("--check-determinism");
    const Result check = devsim_test::Run(checked);
    EXPECT_EQ(check.status, 0) << check.err;
}

TEST(DevsimSoakTest, WrongOptionsAreNamed) {
    Scratch scratch("devsim-soak-options");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* message;
    };
    const Case cases[] = {
        {{"--seeds", "0"}, {}, "--seeds needs a whole number above 0"},
        {{"--seeds", "x"}, {}, "--seeds needs a whole number"},
        {{"--days", "-1"}, {}, "--days needs a number of days above 0"},
        {{"--fast"}, {}, "unknown option \"--fast\""},
        {{"--schedule", "round-robin"}, {}, "--schedule: unknown schedule \"round-robin\""},
        {{"--schedule", "free", "--check-determinism"}, {}, "--check-determinism needs a schedule that takes turns"},
        {{"--schedule", "replay:/dev/null"}, {}, "/dev/null: not a schedule record"},
        {{"--shard", "3/3"}, {}, "shard 3 of 3 does not exist (shards count from 0 to 2)"},
        {{"--shard", "1"}, {}, "--shard needs I/N"},
        {{"--shard", "0/0"}, {}, "no shards"},
        {{"--shard", "0/2", "--shards", "2"}, {}, "leave out --shards"},
        {{"--shards", "2"}, {}, "neither is set: say --shard I/N"},
        {{"--shards", "0"}, {}, "--shards needs a whole number above 0"},
        {{}, {"JOB_COMPLETION_INDEX=1"}, "say how many shards with --shards N"},
        {{"--shards", "4"}, {"JOB_COMPLETION_INDEX=4"}, "shard 4 of 4 does not exist"},
        {{}, {"SLURM_ARRAY_TASK_ID=2"}, "SLURM_ARRAY_TASK_COUNT is not"},
        {{}, {"SLURM_ARRAY_TASK_ID=x", "SLURM_ARRAY_TASK_COUNT=2"}, "SLURM_ARRAY_TASK_ID=\"x\" is not a whole number"},
        {{}, {"SLURM_ARRAY_TASK_ID=3", "SLURM_ARRAY_TASK_MIN=0", "SLURM_ARRAY_TASK_STEP=2", "SLURM_ARRAY_TASK_COUNT=2"},
         "is not a task of an array from 0 in steps of 2"},
        {{"--report", (scratch.Path() / "no/such/folder.jsonl").string()}, {}, "cannot write"},
        {{"--junit", (scratch.Path() / "no/such/folder.xml").string()}, {}, "cannot write"},
    };
    for (const Case& c : cases) {
        const Result r = Soak(c.args, c.env);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The blocks of shards cover the seeds of the campaign exactly once, in order, their sizes
// at most one apart, also where the numbers are large.
TEST(DevsimSoakTest, ShardBlocksCoverTheCampaignOnce) {
    struct Case {
        uint64_t first, seeds, count;
    };
    const Case cases[] = {{1, 100000, 7}, {1, 3, 7}, {40, 1, 1}, {1, 1000000000000000000, 999}};
    for (const Case& c : cases) {
        uint64_t next = c.first, smallest = UINT64_MAX, largest = 0;
        for (uint64_t i = 0; i < c.count; ++i) {
            const devsim::SeedBlock block = devsim::ShardSeeds(c.first, c.seeds, {i, c.count});
            EXPECT_EQ(block.first, next) << "shard " << i << " of " << c.count;
            next = block.first + block.seeds;
            smallest = std::min(smallest, block.seeds);
            largest = std::max(largest, block.seeds);
        }
        EXPECT_EQ(next, c.first + c.seeds);
        EXPECT_LE(largest - smallest, 1u);
    }
}

// For 1, 3 and 7 shards (their indices given as --shard, as Slurm array tasks, 0-based and
// 1-based, and as a Kubernetes indexed job's), the shards together run the one process's
// seeds, each once and each as the same run, and their merged totals are its totals; so
// does a shard that runs each seed twice to compare them.
TEST(DevsimSoakTest, ShardsRunTheOneProcessSeedsOnceWithTheSameTraces) {
    Scratch scratch("devsim-soak-shards");
    const std::filesystem::path& dir = scratch.Path();
    const std::vector<std::string> campaign = {"--seeds", "5", "--first", "11", "--days", "0.005"};
    std::vector<std::string> args = campaign;
    args.insert(args.end(), {"--verbose", "--report", (dir / "one.jsonl").string()});
    const Result one = Soak(args);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::map<uint64_t, Json> expected = Records(dir / "one.jsonl");
    ASSERT_EQ(expected.size(), 5u);
    const Result one_merged = devsim_test::Run({"soak-report", (dir / "one.jsonl").string()});
    EXPECT_EQ(one_merged.status, 0) << one_merged.out << one_merged.err;
    EXPECT_EQ(Totals(one_merged.out), Totals(one.out));

    for (const int count : {1, 3, 7}) {
        SCOPED_TRACE(std::to_string(count) + " shards");
        const std::string n = std::to_string(count);
        std::vector<std::string> reports = {"soak-report"};
        std::map<uint64_t, Json> seen;
        for (int i = 0; i < count; ++i) {
            const std::string index = std::to_string(i);
            const std::filesystem::path report = dir / (n + "-" + index + ".jsonl");
            std::vector<std::string> shard_args = campaign, env;
            shard_args.insert(shard_args.end(), {"--report", report.string()});
            if (count == 3 && i == 1) {
                env = {"SLURM_ARRAY_TASK_ID=1", "SLURM_ARRAY_TASK_MIN=0", "SLURM_ARRAY_TASK_COUNT=3"};
            } else if (count == 3 && i == 2) {
                env = {"JOB_COMPLETION_INDEX=2"};
                shard_args.insert(shard_args.end(), {"--shards", "3"});
            } else if (count == 7) {
                env = {"SLURM_ARRAY_TASK_ID=" + std::to_string(i + 1), "SLURM_ARRAY_TASK_MIN=1",
                       "SLURM_ARRAY_TASK_STEP=1", "SLURM_ARRAY_TASK_COUNT=7"};
            } else {
                shard_args.insert(shard_args.end(), {"--shard", index + "/" + n});
            }
            // The one shard also runs each seed twice: its records are still the first run's.
            if (count == 1) shard_args.push_back("--check-determinism");
            const Result r = Soak(shard_args, env);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::map<uint64_t, Json> records = Records(report);
            if (records.empty()) {
                EXPECT_NE(r.out.find("has no seeds"), std::string::npos) << r.out;
            }
            for (const auto& [seed, record] : records) {
                EXPECT_TRUE(seen.emplace(seed, record).second) << "seed " << seed << " ran twice";
                EXPECT_EQ(record.at("shard"), count == 1 ? "0/1" : index + "/" + n);
            }
            reports.push_back(report.string());
        }
        ASSERT_EQ(seen.size(), expected.size());
        for (const auto& [seed, record] : expected) {
            ASSERT_TRUE(seen.count(seed)) << "seed " << seed << " did not run";
            for (const char* field : {"trace_hash", "trace_events", "events", "device_days", "result", "schedule"})
                EXPECT_EQ(seen[seed].at(field), record.at(field)) << "seed " << seed << ": " << field;
        }
        const Result merged = devsim_test::Run(reports);
        EXPECT_EQ(merged.status, 0) << merged.out << merged.err;
        EXPECT_NE(merged.out.find("5 seeds of 5 (seeds 11 to 15, 0.005 device days each, schedule "
                                  "fifo) in " + n + " report"),
                  std::string::npos)
            << merged.out;
        EXPECT_EQ(Totals(merged.out), Totals(one.out));
        EXPECT_EQ(merged.out.find("missing"), std::string::npos) << merged.out;
    }
}

// What soak-report says of reports with a failed seed, a missing one, one that ran twice
// the same or differently, a damaged line, another campaign's seed, and a file that is not
// there; and the JUnit file it writes for a failure.
TEST(DevsimSoakTest, SoakReportSaysWhatIsWrongWithACampaign) {
    Scratch scratch("devsim-soak-report");
    const std::filesystem::path& dir = scratch.Path();
    const std::string good = (dir / "good.jsonl").string();
    const Result soak = Soak({"--seeds", "3", "--first", "7", "--days", "0.002", "--report", good});
    ASSERT_EQ(soak.status, 0) << soak.err;
    const std::vector<std::string> lines = Lines(ReadFile(good));
    ASSERT_EQ(lines.size(), 3u);
    // The line of seed 8 as another run might have written it.
    const auto seed8 = [&](const std::string& from, const std::string& to) {
        std::string line = lines[1];
        const size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? line : line.replace(at, from.size(), to);
    };
    const std::string hash = Json::parse(lines[1]).at("trace_hash").get<std::string>();
    const std::string failed =
        seed8("\"result\":\"passed\"", "\"result\":\"failed\",\"failure\":\"after <x>: a & \\\"b\\\"\"");
    struct Case {
        const char* what;
        std::vector<std::string> files;  // each one's lines, joined
        int status;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"all passed", {lines[0] + "\n" + lines[1] + "\n", lines[2] + "\n"}, 0, {"3 seeds of 3", "3 passed, 0 failed"}},
        {"a failed seed", {lines[0] + "\n" + failed + "\n" + lines[2]}, 1,
         {"1 failed", "failed: seed 8 (fifo) after", ": after <x>: a & \"b\"\n  replay: devsim soak --seeds 2 --first 7",
          "did not pass: 1 seed failed\n"}},
        {"a missing seed", {lines[0] + "\n", lines[2] + "\n"}, 1,
         {"missing: 1 of the campaign's seeds have no record: 8\n", "did not pass: 1 missing\n"}},
        {"the same run twice", {lines[0] + "\n" + lines[1] + "\n" + lines[2], lines[1]}, 0,
         {"ran twice: seed 8 (", "the same run each time"}},
        {"two runs of a seed that differ",
         {lines[0] + "\n" + lines[1] + "\n" + lines[2], seed8(hash, "0123456789abcdef")}, 1,
         {"differently: the seed does not name one run", "did not pass: 1 ran differently twice\n"}},
        {"a damaged line", {lines[0] + "\n{\"seed\":8,\n" + lines[2]}, 1,
         {"line 2 is not a seed's record", "left out", "1 damaged line", "missing: 1"}},
        {"another campaign's seed", {lines[0] + "\n" + seed8("\"days\":0.002", "\"days\":0.5")}, 2,
         {"line 2 is of another campaign (seeds 7 to 9, 0.5 device days each, schedule fifo) than"}},
        {"a seed outside its campaign", {seed8("\"seed\":8", "\"seed\":80")}, 1,
         {"seed 80 is not one of its campaign's"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"soak-report", "--junit", (dir / "report.xml").string()};
        for (size_t i = 0; i < c.files.size(); ++i) {
            const std::filesystem::path file = dir / ("shard-" + std::to_string(i) + ".jsonl");
            WriteFile(file, c.files[i]);
            args.push_back(file.string());
        }
        const Result r = devsim_test::Run(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& message : c.messages)
            EXPECT_NE((r.out + r.err).find(message), std::string::npos) << message << " in:\n" << r.out << r.err;
    }

    WriteFile(dir / "failed.jsonl", lines[0] + "\n" + failed + "\n" + lines[2] + "\n");
    const Result r = devsim_test::Run({"soak-report", "--junit", (dir / "failed.xml").string(), (dir / "failed.jsonl").string()});
    EXPECT_EQ(r.status, 1);
    const std::string xml = ReadFile(dir / "failed.xml");
    EXPECT_NE(xml.find("<testsuites name=\"devsim soak\" tests=\"3\" failures=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\"devsim.soak\" name=\"seed 8\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure message=\"after &lt;x&gt;: a &amp; &quot;b&quot;\""), std::string::npos) << xml;

    const Result missing = devsim_test::Run({"soak-report", (dir / "nothing.jsonl").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace devsim_test
