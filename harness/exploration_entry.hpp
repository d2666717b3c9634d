// ExplorationEntry: how the harness hands a run over to an exploration when --explore is given.
// The harness parses the options, selects the cases and settles how runs are reported; the
// exploration, a layer above it, takes that request and gives the exit status. The program's
// main() passes the entry to harness_main; a program without one refuses --explore. Called
// once, on the harness's thread; it blocks for the whole exploration.
#pragma once

#include "harness/options.hpp"
#include "harness/report_output.hpp"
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

struct ExploreRequest {
    std::span<const SelectedCase> selected;
    const Options& options;
    const std::string& program;  // as it was run
    const ReportSettings& report;
    const RunSettings& run;
    ExploreStreams streams;
    // Where streams.out and the report file's sink write: an interrupt ends the exploration's
    // reports there (InterruptibleReporter).
    ReportOutputs outputs;
};

// The exit status: 0 passed, 101 failed, 2 a usage error of the exploration's own.
using ExplorationEntry = int (*)(const ExploreRequest& request);

}  // namespace torvik
