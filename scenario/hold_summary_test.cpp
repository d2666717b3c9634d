// A run's schedule in the words of the run: a hold is named as made only where it was made, a
// drawn one the call never reached (or passed unheld) says so, and a timing schedule of which
// nothing took effect says it changed nothing. A failure counts as one before the schedule only
// when no hold or step had taken effect by its moment.
#include "scenario/hold_summary.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvik {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

Schedule hold_schedule(std::vector<ScheduledHold> holds) {
    Schedule s;
    s.holds = std::move(holds);
    return s;
}

Schedule timing_schedule(bool pause_listener) {
    Schedule s;
    s.pause_listener = pause_listener;
    s.release = 4ms;
    return s;
}

const ScheduledHold hook_at_2{HoldCall::hook_check, 2, 128ms, HoldTrigger::bound};
const ScheduledHold listener_at_5{HoldCall::listener, 5, 12ms, HoldTrigger::other_exit};

// The hook check passed `passed` hold points; `made` the holds made.
ScheduleEffects held(std::size_t passed, const std::vector<HeldPoint>& made) {
    ScheduleEffects effects;
    effects.holds = HoldSummary{
        .points = {{HoldCall::hook_check, std::vector<int>(passed, 1)}}, .made = made, .depth = 1};
    for (std::size_t k = 0; k < made.size(); ++k)
        effects.done.push_back({microseconds(600'000), "a hold"});
    return effects;
}

TEST(ScheduleWords, SayWhatTheRunDidNotWhatWasDrawn) {
    const struct {
        const char* name;
        Schedule drawn;
        ScheduleEffects effects;
        std::string words;
    } rows[] = {
        {"made hold", hold_schedule({hook_at_2}), held(3, {{HoldCall::hook_check, 2}}),
         "hook-check held at hold point 2 for 128 ms"},
        {"hold not reached", hold_schedule({hook_at_2}), held(1, {}),
         "hook-check was to be held at hold point 2 for 128 ms, which it did not reach: it held "
         "nothing"},
        {"hold passed unheld", hold_schedule({hook_at_2}), held(6, {}),
         "hook-check was to be held at hold point 2 for 128 ms, which it passed unheld: it held "
         "nothing"},
        {"holds never reported (a failure before them)",
         hold_schedule({hook_at_2}),
         {},
         "hook-check was to be held at hold point 2 for 128 ms, which it did not reach: it held "
         "nothing"},
        {"one of two made", hold_schedule({hook_at_2, listener_at_5}),
         held(3, {{HoldCall::hook_check, 2}}),
         "hook-check held at hold point 2 for 128 ms; and listener was to be held at hold point "
         "5 until the hook check exited, at most 12 ms, which it did not reach"},
        {"timing step took effect",
         timing_schedule(true),
         {.holds = {}, .done = {{microseconds(510'000), "the listener stopped"}}, .failed_at = {}},
         "listener stopped before the send, continued 4 ms after the hook check's start"},
        {"timing, nothing done",
         timing_schedule(true),
         {},
         "listener stopped before the send, continued 4 ms after the hook check's start: none of "
         "it took effect, it changed nothing"},
        {"learning run",
         timing_schedule(false),
         {},
         "a learning run: nothing stopped or held, the calls' hold points are counted"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(schedule_words(row.drawn, row.effects), row.words) << row.name;
}

TEST(ScheduleWords, AFailureIsBeforeTheScheduleOnlyWhenNothingHadTakenEffect) {
    const auto effects = [](std::optional<microseconds> failed,
                            const std::vector<microseconds>& done) {
        ScheduleEffects e;
        e.failed_at = failed;
        for (const microseconds at : done) e.done.push_back({at, "a step"});
        return e;
    };
    const struct {
        const char* name;
        ScheduleEffects effects;
        bool before;
    } rows[] = {
        {"passed", effects(std::nullopt, {}), false},
        {"failed, nothing done", effects(501'600us, {}), true},
        {"failed before the first step", effects(501'600us, {600'000us}), true},
        {"failed after a step", effects(700'000us, {600'000us, 800'000us}), false},
        {"passed after a step", effects(std::nullopt, {600'000us}), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(failed_before_schedule(row.effects), row.before) << row.name;
}

}  // namespace
}  // namespace torvik
