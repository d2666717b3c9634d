// The reports for a terminal: pretty (a line per case; a pass's line is followed by its outcome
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

// "result: P passed, F failed, S skipped", no line end. S counts the ignored cases, which the
// report lists, as the junit report's skipped does; ", X filtered out" follows when cases
// were not selected (no report lists those).
std::string closing_line(const SuiteCounts& counts);

}  // namespace torvik
