// The reports for a terminal: pretty (a line per case with its time, for an explored run
// "(0.607s for run 7 of 16)"; a pass's line is followed by its outcome
// ("delivered by: ...") and its warnings) and terse (a character per case, then a line for each
// warning of a pass). Both end with the same failure section, showing position, message,
// captured output and the run record (plim, timeline, warnings, stderr tails), and the
// closing line "result: P passed, F failed, S skipped[, X filtered out]". Harness's thread only.
#pragma once

#include "harness/reporter.hpp"

namespace torvik {

enum class TextStyle { pretty, terse };

std::unique_ptr<Reporter> make_text_reporter(TextStyle style, const ReportSettings& settings,
                                             ReportSink sink);

// The pretty report's first lines: "plim under test: <path>" (when known), "running N case(s)".
std::string report_head(std::string_view plim_path, std::size_t test_count);

// "result: P passed, F failed, S skipped", no line end. S counts the ignored cases, which the
// report lists, as the junit report's skipped does; ", X filtered out" follows when cases
// were not selected (no report lists those).
std::string closing_line(const SuiteCounts& counts);

}  // namespace torvik
