// The reports for a terminal: pretty (a line per case) and terse (a character per case).
// Both end with the same failure section, showing position, message and captured output,
// and the closing line "result: P passed, F failed, S skipped". Harness's thread only.
#pragma once

#include "harness/reporter.hpp"

namespace torvik {

enum class TextStyle { pretty, terse };

std::unique_ptr<Reporter> make_text_reporter(TextStyle style, const ReportSettings& settings,
                                             ReportSink sink);

// "result: P passed, F failed, S skipped" (S: ignored and filtered-out cases), no line end.
std::string closing_line(const SuiteCounts& counts);

}  // namespace torvik
