// Exploration: runs the selected case many times, each under the timing schedule drawn from a
// seed of its own, and stops at the first failure, whose report (with its seed, schedule and
// timeline) is the one shown; a summary says how many runs passed and which path delivered.
// Runs are split over shards (TEST_TOTAL_SHARDS / TEST_SHARD_INDEX, else GTEST_*) and over
// --jobs worker processes, each a copy of this executable. Blocks; the harness's thread only.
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

// The exit status: 0 when every run passed, 101 after a failure.
int explore(std::span<const SelectedCase> selected, const Options& options,
            const std::string& program, const ReportSettings& report, const RunSettings& run,
            const ExploreStreams& streams);

}  // namespace torvik
