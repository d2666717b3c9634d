// The run record in words, as the text reports and the junit report's system-err show it:
// an explored run's seed and schedule, the timeline (a line per event, offsets in ms), the
// warnings and each call's standard error tail, indented; a property's value and the run's
// outcome as text. Pure functions, any thread.
#pragma once

#include "contract/run_record.hpp"

#include <optional>
#include <string>

namespace torvik {

// "    +  512.3 ms  send  exited 0", no line end.
std::string timeline_line(const TimelineEvent& event);

// Every line ends with a line end; empty when the record holds none of these.
std::string record_text(const RunRecord& record);

// A text as it is, a count in decimal; none for no value.
std::optional<std::string> property_text(const PropertyValue& value);

// "<verb> by: <outcome label>", no line end: the outcome linked by the case's verb.
std::string outcome_line(const RecordNames& names, const RunRecord& record);

}  // namespace torvik
