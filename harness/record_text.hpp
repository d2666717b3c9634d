// The run record in words, as the text reports and the junit report's system-err show it:
// an explored run's seed and schedule, the timeline (a line per event, offsets in ms), the
// warnings and each call's standard error tail, indented. Pure functions, any thread.
#pragma once

#include "harness/run_record.hpp"

#include <string>

namespace torvik {

// "    +  512.3 ms  send  exited 0", no line end.
std::string timeline_line(const TimelineEvent& event);

// Every line ends with a line end; empty when the record holds none of these.
std::string record_text(const RunRecord& record);

}  // namespace torvik
