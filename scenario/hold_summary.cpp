/*
 * Keeps what a run's schedule did in its run record and turns it into text. keep_schedule_effects
 * puts a ScheduleEffects into the record's case_data, the schedule_effects overloads look for
 * exactly that type there, and hold_summary goes through one of them, so a record that holds
 * anything else gives a null pointer. The text functions work from their arguments alone.
 */
#include "scenario/hold_summary.hpp"

#include <algorithm>
#include <any>

namespace torvik {

namespace {

// How many hold points `call` passed while the holds counted; 0 for a call that never ran
// under them.
std::size_t points_passed(const ScheduleEffects& effects, HoldCall call) {
    if (!effects.holds) return 0;
    for (const CallHoldPoints& points : effects.holds->points)
        if (points.call == call) return points.ranks.size();
    return 0;
}

// A timing schedule that stops and slices nothing: a learning run's, whose words say so.
bool perturbs_nothing(const Schedule& drawn) {
    return !drawn.pause_listener && !drawn.listener_slices.on() && !drawn.hook_slices.on();
}

}  // namespace

bool failed_before_schedule(const ScheduleEffects& effects) {
    if (!effects.failed_at) return false;
    // The front of done is the earliest step. The comparison is strict, so a failure at the very
    // moment of that step does not count as before it.
    return effects.done.empty() || *effects.failed_at < effects.done.front().at;
}

std::string schedule_words(const Schedule& drawn, const ScheduleEffects& effects) {
    if (drawn.timing()) {
        if (!effects.done.empty() || perturbs_nothing(drawn)) return describe(drawn);
        return describe(drawn) + ": none of it took effect, it changed nothing";
    }
    const std::vector<HeldPoint> none;
    // Binding to an empty local vector lets a run without a summary take the same path as one that
    // made no hold.
    const std::vector<HeldPoint>& made = effects.holds ? effects.holds->made : none;
    std::string out;
    for (const ScheduledHold& hold : drawn.holds) {
        const bool was_made =
            std::find(made.begin(), made.end(), HeldPoint{hold.call, hold.point}) != made.end();
        out += (out.empty() ? "" : "; and ") + describe(hold, was_made);
        if (was_made) continue;
        // Points count from 0: a call that passed 3 points has passed point 2 (3 > 2), one that
        // passed 2 has not reached it.
        out += points_passed(effects, hold.call) > hold.point ? ", which it passed unheld"
                                                              : ", which it did not reach";
    }
    if (made.empty()) out += ": it held nothing";
    return out;
}

std::string hold_points_text(const HoldSummary& summary) {
    std::string text;
    for (const CallHoldPoints& call : summary.points) {
        text += (text.empty() ? "" : ";") + std::string(call_label(call.call)) + ":";
        // A rank must lie in 0 to 9 to come out as its digit.
        for (const int rank : call.ranks) text += static_cast<char>('0' + rank);
    }
    return text;
}

std::string holds_made_text(const HoldSummary& summary) {
    std::string text;
    for (const HeldPoint& held : summary.made)
        text += (text.empty() ? "" : ",") + std::string(call_label(held.call)) + ":" +
                std::to_string(held.point);
    return text;
}

const HoldSummary* hold_summary(const RunRecord& record) {
    const ScheduleEffects* effects = schedule_effects(record);
    return effects && effects->holds ? &*effects->holds : nullptr;
}

const ScheduleEffects* schedule_effects(const RunRecord& record) {
    // The pointer form of any_cast gives null on another type instead of throwing; the result
    // points into the record and lasts until case_data is replaced.
    return std::any_cast<ScheduleEffects>(&record.case_data);
}

ScheduleEffects* schedule_effects(RunRecord& record) {
    return std::any_cast<ScheduleEffects>(&record.case_data);
}

void keep_schedule_effects(RunRecord& record, ScheduleEffects effects) {
    record.case_data = std::move(effects);
}

}  // namespace torvik
