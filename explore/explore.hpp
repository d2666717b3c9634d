// Exploration: runs the selected case many times, each under the schedule of a seed of its own
// (scenario/schedule.hpp), aimed at the hold points that one learning run of each shard learns
// (SeedPlan; over workers the coordinator makes it and hands them what it learnt), and stops at
// the first failure, whose report (with its seed, schedule and timeline) is the one shown
// (in the pretty format its head, the plim and the case count, is written before the first
// run); a summary says how many runs passed, how often each of the case's outcomes came and
// what the holds covered. Runs are split over shards (Shard) and over --jobs workers
// (WorkerPool), each a copy of this executable that tells its runs on a side channel
// (RunStatus); a worker that ends no run for longer than a run of the case may take is stuck,
// and the exploration ends with its runs lost. Blocks; the harness's thread only.
#pragma once

#include "harness/exploration_entry.hpp"

#include <cstdint>

namespace torvik {

// The seed of run `index` of an exploration that starts from `base_seed`.
std::uint64_t run_seed(std::uint64_t base_seed, std::uint64_t index);

// The entry the program's main() hands the harness. The exit status: 0 when every run passed,
// 101 after a failure, when a worker's runs were lost or under --strict for a warning of the
// exploration, 2 for bad shard variables or a bad TORVIK_LONGEST_RUN_MS.
int explore(const ExploreRequest& request);

}  // namespace torvik
