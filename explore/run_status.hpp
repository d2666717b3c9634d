// RunStatus: what a worker of an exploration tells its coordinator of each run it ends, as one
// JSON object a line on its side channel (seeds as strings, as everywhere in JSON):
//   {"seed":"123","status":"ok","outcome":"stream","warnings":["..."],
//    "holds":{"points":[{"call":"listener","ranks":[0,2,1]}],
//             "made":[{"call":"listener","point":1}],"depth":1}}
// "status" is ok, failed, or unrun (a failure before the case ran, which its seed would not
// bring back); "outcome" is the record's label or null; "holds" is there when the run held.
// Plain values; any thread.
#pragma once

#include "scenario/hold_summary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

enum class RunVerdict { ok, failed, unrun };

struct RunStatus {
    std::uint64_t seed = 0;
    RunVerdict verdict = RunVerdict::ok;
    std::string outcome;  // empty: none
    std::vector<std::string> warnings;
    std::optional<HoldSummary> holds;
    bool operator==(const RunStatus&) const = default;
};

// The line, with its line end.
std::string status_line(const RunStatus& status);
// The status a line (without its line end) carries; none for a line that is not one.
std::optional<RunStatus> parse_status_line(std::string_view line);

}  // namespace torvik
