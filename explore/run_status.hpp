// RunStatus: what a worker of an exploration tells its coordinator of each run it ends, as one
// JSON object a line on its side channel (seeds as strings, as everywhere in JSON):
//   {"seed":"123","status":"ok","outcome":"stream","warnings":["..."],
//    "holds":{"points":[{"call":"listener","ranks":[0,2,1]}],
//             "made":[{"call":"listener","point":1}],"depth":1}}
// "status" is ok, failed, or unrun (a failure before the case ran, which its seed would not
// bring back); "outcome" is the record's label or null; "holds" is there when the run was
// explored; "before_schedule" is there when the run failed before its schedule changed
// anything: {"what":"info.json missing: ...","at_us":501600}.
// LearnedHolds: what the learning run of a shard learnt, which its coordinator hands to the
// workers it starts (in their environment, as one JSON object), so that every worker aims its
// runs from its first:
//   {"learning_runs":4,"points":[{"call":"listener","ranks":[0,2,1]}]}
// "learning_runs" is how many positions of the plan learn (one per shard): a worker leaves
// them to its coordinator. Plain values; any thread.
#pragma once

#include "scenario/hold_summary.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

enum class RunVerdict { ok, failed, unrun };

// A failure that came before any hold or timing step of its run took effect: its message's
// first line and its moment on the run's timeline.
struct FailureBeforeSchedule {
    std::string what;
    std::chrono::microseconds at{0};
    bool operator==(const FailureBeforeSchedule&) const = default;
};

struct RunStatus {
    std::uint64_t seed = 0;
    RunVerdict verdict = RunVerdict::ok;
    std::string outcome;  // empty: none
    std::vector<std::string> warnings;
    std::optional<HoldSummary> holds;  // its points, holds made and depth
    std::optional<FailureBeforeSchedule> before_schedule;
    bool operator==(const RunStatus&) const = default;
};

struct LearnedHolds {
    std::uint64_t learning_runs = 1;
    std::vector<CallHoldPoints> points;
    bool operator==(const LearnedHolds&) const = default;
};

// The line, with its line end.
std::string status_line(const RunStatus& status);
// The status a line (without its line end) carries; none for a line that is not one.
std::optional<RunStatus> parse_status_line(std::string_view line);

std::string learned_json(const LearnedHolds& learned);
// What a text of learned_json carries; none for a text that is not one.
std::optional<LearnedHolds> parse_learned(std::string_view text);

}  // namespace torvik
