// Choosing a soak shard's seeds.
#include "soak/soak_shard.h"

#include <cstdlib>

namespace devsim {
namespace {

// Picks the shard a process runs and turns it into a block of consecutive seeds. ChooseSoakShard
// tries the --shard option first, then a Slurm array task, then a Kubernetes job index, and
// otherwise falls back to the whole campaign. A shard read from the option or the environment
// passes through Checked before it is returned, so ShardSeeds can divide by its count. A failure
// travels as nullopt with its text in *error, which has to start empty because FromSlurm takes a
// non-empty text as a failed parse.
bool ParseWhole(const std::string& text, uint64_t* value) {
    // Eighteen digits stay below 2^64, so std::stoull cannot throw for range. The digit test also
    // turns away signs and leading spaces, which std::stoull would accept.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoull(text);
    return true;
}

// An environment variable: false when it is not set; *error names it when it is set but
// no whole number.
bool WholeFromEnvironment(const char* name, uint64_t* value, std::string* error) {
    const char* text = std::getenv(name);
    if (!text) return false;
    if (!ParseWhole(text, value)) {
        *error = std::string(name) + "=\"" + text + "\" is not a whole number";
        return false;
    }
    return true;
}

std::optional<SoakShard> Checked(SoakShard shard, const std::string& what, std::string* error) {
    if (shard.count == 0) {
        *error = what + ": no shards (the count must be 1 or more)";
        return std::nullopt;
    }
    if (shard.index >= shard.count) {
        *error = what + ": shard " + std::to_string(shard.index) + " of " +
                 std::to_string(shard.count) + " does not exist (shards count from 0 to " +
                 std::to_string(shard.count - 1) + ")";
        return std::nullopt;
    }
    return shard;
}

// A Slurm array task's shard: its place in the array (1-based arrays and steps included).
std::optional<SoakShard> FromSlurm(uint64_t shards_option, std::string* error) {
    // The defaults stand when a variable is unset (an array from 0 in steps of 1). The results of
    // the first three reads are ignored for that reason: a malformed value shows in *error
    // instead.
    uint64_t id = 0, first = 0, step = 1, count = 0;
    WholeFromEnvironment("SLURM_ARRAY_TASK_ID", &id, error);
    if (!error->empty()) return std::nullopt;
    WholeFromEnvironment("SLURM_ARRAY_TASK_MIN", &first, error);
    WholeFromEnvironment("SLURM_ARRAY_TASK_STEP", &step, error);
    const bool have_count = WholeFromEnvironment("SLURM_ARRAY_TASK_COUNT", &count, error);
    if (!error->empty()) return std::nullopt;
    // A count given with --shards wins over the one Slurm reports.
    if (shards_option) {
        count = shards_option;
    } else if (!have_count) {
        *error = "SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_COUNT is not: say how many "
                 "shards with --shards N";
        return std::nullopt;
    }
    // Zero is tested before the remainder divides by step, and id < first before the unsigned
    // subtraction could wrap. With first 1 and step 2, id 5 is shard (5 - 1) / 2 = 2, while id 4
    // is refused.
    if (step == 0 || id < first || (id - first) % step != 0) {
        *error = "SLURM_ARRAY_TASK_ID=" + std::to_string(id) + " is not a task of an array from " +
                 std::to_string(first) + " in steps of " + std::to_string(step);
        return std::nullopt;
    }
    return Checked({(id - first) / step, count}, "the Slurm array task", error);
}

}  // namespace

SeedBlock ShardSeeds(uint64_t first, uint64_t seeds, const SoakShard& shard) {
    // The first `extra` shards take one seed more than the others.
    const uint64_t size = seeds / shard.count, extra = seeds % shard.count;
    // Ten seeds over 4 shards give size 2 and extra 2: the shards take 3, 3, 2 and 2 seeds. Shard
    // 2 has 2 * 2 + 2 = 6 seeds before it, so with first 1 it starts at seed 7.
    const uint64_t before = shard.index * size + (shard.index < extra ? shard.index : extra);
    return {first + before, size + (shard.index < extra ? 1 : 0)};
}

std::optional<SoakShard> ChooseSoakShard(const std::string& shard_option, uint64_t shards_option,
                                         std::string* error) {
    error->clear();
    if (!shard_option.empty()) {
        if (shards_option) {
            *error = "--shard I/N names the count itself: leave out --shards";
            return std::nullopt;
        }
        const size_t slash = shard_option.find('/');
        SoakShard shard;
        if (slash == std::string::npos || !ParseWhole(shard_option.substr(0, slash), &shard.index) ||
            !ParseWhole(shard_option.substr(slash + 1), &shard.count)) {
            *error = "--shard needs I/N, shard I of N counted from 0 (0/4 to 3/4), not \"" +
                     shard_option + "\"";
            return std::nullopt;
        }
        return Checked(shard, "--shard " + shard_option, error);
    }
    // Slurm is asked first when both environments are present. A variable set to an empty text
    // counts as set here and is then refused as no whole number.
    if (std::getenv("SLURM_ARRAY_TASK_ID")) return FromSlurm(shards_option, error);
    if (std::getenv("JOB_COMPLETION_INDEX")) {
        uint64_t index = 0;
        // The variable is known to be set, so false means that it did not parse and *error is
        // filled.
        if (!WholeFromEnvironment("JOB_COMPLETION_INDEX", &index, error)) return std::nullopt;
        if (!shards_option) {
            *error = "JOB_COMPLETION_INDEX is set (a Kubernetes indexed job): say how many shards "
                     "with --shards N (the job's completions), or --shard I/N";
            return std::nullopt;
        }
        return Checked({index, shards_option}, "JOB_COMPLETION_INDEX", error);
    }
    if (shards_option) {
        *error = "--shards N takes the shard from SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX, "
                 "and neither is set: say --shard I/N";
        return std::nullopt;
    }
    return SoakShard{};
}

}  // namespace devsim
