// The seeds of one shard of a soak campaign: a campaign of seeds FIRST to FIRST+SEEDS-1 is
// split into COUNT shards, each a block of consecutive seeds (the blocks in shard order,
// their sizes at most one apart), so that the shards together run every seed of the
// campaign exactly once, as one process would. Shards count from 0, as a Slurm array's
// and a Kubernetes indexed job's indices do.
//
//   std::string error;
//   std::optional<SoakShard> shard = ChooseSoakShard("", 0, &error);  // from the environment
//   SeedBlock block = ShardSeeds(1, 1000, *shard);  // shard 3/4: seeds 751 to 1000
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace devsim {

struct SoakShard {
    uint64_t index = 0;
    uint64_t count = 1;
    bool Sharded() const { return count > 1; }
    std::string Text() const { return std::to_string(index) + "/" + std::to_string(count); }
};

struct SeedBlock {
    uint64_t first = 0;
    uint64_t seeds = 0;  // may be 0: a campaign of fewer seeds than shards
};

SeedBlock ShardSeeds(uint64_t first, uint64_t seeds, const SoakShard& shard);

// The shard this process runs: `shard_option` ("I/N", from --shard) when not empty; else
// from the environment: a Slurm array task (SLURM_ARRAY_TASK_ID, _MIN, _STEP and _COUNT),
// or a Kubernetes indexed job's JOB_COMPLETION_INDEX with `shards_option` (--shards N, 0
// when not given) as the count; else the whole campaign (0/1). nullopt with *error when
// the option or the environment does not name a shard.
std::optional<SoakShard> ChooseSoakShard(const std::string& shard_option, uint64_t shards_option,
                                         std::string* error);

}  // namespace devsim
