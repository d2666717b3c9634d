// HoldSummary: what the holds of one explored run were, in the schedule's terms, for the
// exploration that aims the runs after it: each call's hold points in the order it passed them
// (a rank per point: 0 the likeliest race, see hold_rank), the holds made and the schedule's
// depth. The case keeps it in its run record, where the runner carries it without knowing it;
// a record without one held nothing (no holds here, or the fixed schedule). Plain values.
#pragma once

#include "contract/run_record.hpp"
#include "scenario/schedule.hpp"

#include <compare>
#include <cstddef>
#include <string>
#include <vector>

namespace torvik {

struct CallHoldPoints {
    HoldCall call = HoldCall::listener;
    std::vector<int> ranks;  // one per hold point: 0 the likeliest race
    bool operator==(const CallHoldPoints&) const = default;
};

// Point `point` of `call` (counted from 0) was held.
struct HeldPoint {
    HoldCall call = HoldCall::listener;
    std::size_t point = 0;
    auto operator<=>(const HeldPoint&) const = default;
};

struct HoldSummary {
    std::vector<CallHoldPoints> points;
    std::vector<HeldPoint> made;
    std::size_t depth = 0;  // the schedule's holds: 1 or 2
    bool operator==(const HoldSummary&) const = default;
};

// The summary in words, for the record's properties that the reports show: each call's points
// as "listener:0112;send:11;hook-check:" (a digit per point, its rank), and the holds made as
// "hook-check:3,listener:5".
std::string hold_points_text(const HoldSummary& summary);
std::string holds_made_text(const HoldSummary& summary);

// The summary of the run `record` is of; none when the run held nothing.
const HoldSummary* hold_summary(const RunRecord& record);
void keep_hold_summary(RunRecord& record, HoldSummary summary);

}  // namespace torvik
