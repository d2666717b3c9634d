// HoldSummary: what the holds of one explored run were, in the schedule's terms, for the
// exploration that aims the runs after it: each call's hold points in the order it passed them
// (a rank per point: 0 the likeliest race, see hold_rank), the holds made and the schedule's
// depth. ScheduleEffects: what the run's schedule did, in the run's moments: each hold made and
// timing step that took effect, and when the run failed, beside the HoldSummary of a run that
// held. The case keeps them in its run record from the moment it draws the schedule, where the
// runner carries them without knowing them; a record without them ran the fixed schedule.
// Plain values.
#pragma once

#include "contract/run_record.hpp"
#include "scenario/schedule.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <optional>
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

// A hold made or a timing step that took effect, at its offset on the run's timeline:
// "the hook check held at hold point 2 (openat(...)) for 64.0 ms", "the listener stopped".
struct ScheduleStep {
    std::chrono::microseconds at{0};
    std::string words;
    bool operator==(const ScheduleStep&) const = default;
};

struct ScheduleEffects {
    std::optional<HoldSummary> holds;                    // none: no holds here, or none reported
    std::vector<ScheduleStep> done;                      // in the order of their moments
    std::optional<std::chrono::microseconds> failed_at;  // the run failed there
};

// The run failed before any hold or timing step of its schedule took effect: a failure that
// no schedule made, which a replay of its seed may not bring back.
bool failed_before_schedule(const ScheduleEffects& effects);

// The schedule `drawn` in the words of the run that ran it: each hold as describe() has it
// when it was made, and as a hold that was to be made, which the call did not reach (or
// passed unheld), when it was not; a timing schedule as drawn when a step of it took effect,
// and as one that changed nothing when none did.
std::string schedule_words(const Schedule& drawn, const ScheduleEffects& effects);

// The summary in words, for the record's properties that the reports show: each call's points
// as "listener:0112;send:11;hook-check:" (a digit per point, its rank), and the holds made as
// "hook-check:3,listener:5".
std::string hold_points_text(const HoldSummary& summary);
std::string holds_made_text(const HoldSummary& summary);

// The summary of the run `record` is of; none when the run held nothing.
const HoldSummary* hold_summary(const RunRecord& record);
// What the schedule of the run `record` is of did; none under the fixed schedule.
const ScheduleEffects* schedule_effects(const RunRecord& record);
ScheduleEffects* schedule_effects(RunRecord& record);
void keep_schedule_effects(RunRecord& record, ScheduleEffects effects);

}  // namespace torvik
