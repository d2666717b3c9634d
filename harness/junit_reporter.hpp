// The junit report: one JUnit XML document on stdout, written whole when the suite finishes,
// in the structure that Jenkins and GitLab read: testsuites / testsuite (timestamp, hostname,
// properties) / testcase, each with properties (plim, the run record's properties that have
// a value, an explored run's seed and schedule), failure (position, message and, for a run
// with a seed, the command that replays it) or skipped,
// system-out (the captured output of a failed case, of every case with --show-output) and
// system-err (the run record: timeline, warnings, stderr tails). tests counts the testcases
// in the document, skipped the ignored ones among them; cases that were filtered out are not
// in it. An interrupted run gets a whole document too: the cases so far, and the running one
// with the interrupt's line as its <error type="interrupted">. Valid XML 1.0 whatever a case
// printed. Harness's thread only (interrupted: the watcher's, the rest held off).
#pragma once

#include "harness/reporter.hpp"

namespace torvik {

std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, ReportSink sink);

}  // namespace torvik
