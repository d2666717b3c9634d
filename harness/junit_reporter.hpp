// The junit report: one JUnit XML document on stdout, written whole when the suite finishes:
// testsuites / testsuite / testcase, with failure (position and message), skipped and
// system-out (the captured output of a failed case, of every case with --show-output).
// Valid XML 1.0 whatever a case printed. Harness's thread only.
#pragma once

#include "harness/reporter.hpp"

namespace torvik {

std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, ReportSink sink);

}  // namespace torvik
