// Exploration: runs the selected case many times, each under the plan of a seed of its own,
// and stops at the first failure, whose report (with its seed, schedule and timeline) is the
// one shown (in the pretty format its head, the plim and the case count, is written before the
// first run); a summary says how many runs passed and how often each of the case's outcomes
// came; an exploration without holds has a warning of its own (the summary and the shown run
// carry it, and --strict fails it). Runs are split over shards (TEST_TOTAL_SHARDS /
// TEST_SHARD_INDEX, else GTEST_*; a pair that makes no sense is a usage error) and over --jobs
// workers (WorkerPool); a worker that ends no run for longer than a run of the case may take is
// stuck, and the exploration ends with its runs lost. Blocks; the harness's thread only.
#pragma once

#include "harness/options.hpp"
#include "harness/reporter.hpp"
#include "harness/runner.hpp"
#include "harness/selection.hpp"

#include <span>
#include <string>

namespace torvik {

struct ExploreStreams {
    ReportSink out;  // the report and, but for junit, the summary
    ReportSink err;  // progress, notices, the summary of a junit run
    bool err_is_terminal = false;
};

// The seed of run `index` of an exploration that starts from `base_seed`.
std::uint64_t run_seed(std::uint64_t base_seed, std::uint64_t index);

// The exit status: 0 when every run passed, 101 after a failure, when a worker's runs were
// lost or under --strict for a warning of the exploration, 2 for bad shard variables or a bad
// TORVIK_LONGEST_RUN_MS.
int explore(std::span<const SelectedCase> selected, const Options& options,
            const std::string& program, const ReportSettings& report, const RunSettings& run,
            const ExploreStreams& streams);

}  // namespace torvik
