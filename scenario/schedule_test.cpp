#include "scenario/schedule.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

namespace torvik {
namespace {

using namespace std::chrono_literals;

TEST(Schedule, TheSameSeedDrawsTheSameSchedule) {
    for (std::uint64_t seed : {0ull, 1ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
        // Equality is judged on the text, so a field that describe() leaves out is not compared
        // here.
        EXPECT_EQ(describe(draw_schedule(seed)), describe(draw_schedule(seed)));
        EXPECT_EQ(draw_schedule(seed).seed, seed);
    }
}

// The draws are fixed for ever: a seed in a bug report means the same hold in every build.
TEST(Schedule, KnownSeedsDrawKnownSchedules) {
    const struct {
        std::uint64_t seed;
        const char* drawn;
    } rows[] = {
        {1, "hook-check held at hold point 57 until the listener passed one, at most 1 ms"},
        {2, "hook-check held at hold point 1 for 128 ms"},
        {4, "hook-check held at hold point 9 until the listener exited, at most 1 ms"},
        {6, "hook-check held at hold point 7 until the listener passed one, at most 512 ms"},
        {12,
         "listener stopped before the send, continued 4 ms after the hook check exited; then "
         "the listener runs 0.2 ms, stops 4 ms for 200 ms; the hook check runs 0.1 ms, stops "
         "0.5 ms"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(describe(draw_schedule(row.seed)), row.drawn) << row.seed;
}

// Unrelated seeds from consecutive indexes, as an exploration's are (one splitmix64 step).
std::uint64_t spread_seed(std::uint64_t index) {
    std::uint64_t z = (7 ^ (index * 0xD1B54A32D192ED03u)) + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Over many seeds every kind of schedule shows up, and every one stays within its bounds: a
// release never beyond the longest pause, before the hook check no earlier than the pause.
TEST(Schedule, DrawsEveryKindWithinBounds) {
    std::set<std::string> kinds;
    std::set<std::int64_t> releases;
    for (std::uint64_t index = 0; index < 2000; ++index) {
        const Schedule s = draw_schedule(spread_seed(index), false);
        ASSERT_TRUE(s.timing());
        kinds.insert(std::string(s.pause_listener ? "paused" : "free") +
                     (s.release_after_hook ? "/after"
                      : s.release < 0us    ? "/before"
                                           : "/at") +
                     (s.listener_slices.on() ? "/listener-sliced" : "") +
                     (s.hook_slices.on() ? "/hook-sliced" : ""));
        releases.insert(s.release.count());
        EXPECT_LE(s.release, std::chrono::duration_cast<std::chrono::microseconds>(longest_pause));
        EXPECT_GE(s.release, -40ms);
        for (const Slices& slices : {s.listener_slices, s.hook_slices}) {
            if (!slices.on()) continue;
            EXPECT_GE(slices.run, 50us);
            EXPECT_LE(slices.stop, 4ms);
        }
        EXPECT_GT(s.slice_span, 0ms);
        EXPECT_LE(s.slice_span, 300ms);
    }
    EXPECT_EQ(kinds.size(), 2u * 3u * 2u * 2u);
    // The ladder: narrow and wide windows alike, from a quarter of a millisecond up.
    EXPECT_TRUE(releases.count(250));
    EXPECT_TRUE(releases.count(128'000));
}

// Hold schedules: the odds of each kind, depth and call are those the model states, every hold
// is bounded (the two of depth two within half a second together), and where holds are not
// available every seed draws a timing schedule, the same one it draws as a timing schedule.
TEST(Schedule, HoldDrawsFollowTheModel) {
    constexpr int draws = 40000;
    int timing = 0, depth_two = 0, holds = 0;
    std::map<HoldCall, int> calls;
    std::map<HoldTrigger, int> triggers;
    std::set<std::int64_t> bounds;
    std::set<std::size_t> points;
    for (std::uint64_t index = 0; index < draws; ++index) {
        const Schedule s = draw_schedule(spread_seed(index));
        const Schedule without = draw_schedule(spread_seed(index), false);
        ASSERT_TRUE(without.timing());
        if (s.timing()) {
            ++timing;
            EXPECT_EQ(describe(s), describe(without));
            continue;
        }
        ASSERT_LE(s.holds.size(), 2u);
        if (s.holds.size() == 2) {
            ++depth_two;
            EXPECT_LE(s.holds[0].bound + s.holds[1].bound, 512ms);
            EXPECT_FALSE(s.holds[0].call == s.holds[1].call &&
                         s.holds[0].point == s.holds[1].point);
        }
        for (const ScheduledHold& hold : s.holds) {
            ++holds;
            ++calls[hold.call];
            ++triggers[hold.trigger];
            bounds.insert(hold.bound.count());
            points.insert(hold.point);
            EXPECT_GE(hold.bound, 1ms);
            EXPECT_LE(hold.bound, longest_hold);
            EXPECT_LT(hold.point, reachable_points);
        }
    }
    const auto near = [](double measured, double expected) {
        return std::abs(measured - expected) < 0.02;
    };
    EXPECT_TRUE(near(timing / double(draws), 1.0 / 3)) << timing;
    EXPECT_TRUE(near(depth_two / double(draws - timing), 1.0 / 3)) << depth_two;
    EXPECT_TRUE(near(calls[HoldCall::listener] / double(holds), 3.0 / 8));
    EXPECT_TRUE(near(calls[HoldCall::hook_check] / double(holds), 3.0 / 8));
    EXPECT_TRUE(near(calls[HoldCall::send] / double(holds), 2.0 / 8));
    for (const HoldTrigger trigger :
         {HoldTrigger::bound, HoldTrigger::other_exit, HoldTrigger::other_point})
        EXPECT_TRUE(near(triggers[trigger] / double(holds), 1.0 / 3));
    // The ladder, 1 ms to 800 ms, and every point up to the last that a hold can aim at.
    EXPECT_EQ(bounds, (std::set<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 800}));
    EXPECT_EQ(points.size(), reachable_points);
}

// An aimed seed decodes to its aim and draws that: the systematic hold of a point (depth one,
// the call's own trigger, a bound long enough), a timing schedule, or a learning run. Any
// other seed is no aim and draws as it always has.
TEST(Schedule, AnAimedSeedDrawsItsAim) {
    std::vector<Aim> aims = {{AimKind::quiet}, {AimKind::timing}};
    for (const HoldCall call : hold_calls)
        for (const std::size_t point : {std::size_t{0}, std::size_t{7}, reachable_points - 1})
            aims.push_back({AimKind::hold, call, point});
    std::set<std::int64_t> bounds;
    for (const Aim& aim : aims)
        for (std::uint64_t index = 0; index < 64; ++index) {
            const std::uint64_t seed = aimed_seed(aim, spread_seed(index));
            ASSERT_EQ(aim_of(seed), aim) << seed;
            EXPECT_EQ(seed & ((std::uint64_t{1} << aimed_variation_bits) - 1),
                      spread_seed(index) & ((std::uint64_t{1} << aimed_variation_bits) - 1));
            const Schedule s = draw_schedule(seed);
            EXPECT_EQ(describe(s), describe(draw_schedule(seed)));
            EXPECT_EQ(s.timing(), aim.kind != AimKind::hold) << describe(s);
            // Where holds are not available, an aimed hold is a timing schedule too.
            EXPECT_TRUE(draw_schedule(seed, false).timing()) << describe(s);
            if (aim.kind == AimKind::quiet) {
                EXPECT_FALSE(s.pause_listener || s.listener_slices.on() || s.hook_slices.on())
                    << describe(s);
            }
            if (aim.kind != AimKind::hold) continue;
            ASSERT_EQ(s.holds.size(), 1u) << describe(s);
            const ScheduledHold& hold = s.holds.front();
            EXPECT_EQ(hold.call, aim.call);
            EXPECT_EQ(hold.point, aim.point);
            EXPECT_EQ(hold.trigger, systematic_trigger(aim.call));
            bounds.insert(hold.bound.count());
        }
    EXPECT_EQ(bounds, (std::set<std::int64_t>{128, 256, 512, 800}));
    EXPECT_EQ(systematic_trigger(HoldCall::listener), HoldTrigger::other_exit);
    EXPECT_EQ(systematic_trigger(HoldCall::send), HoldTrigger::bound);
    EXPECT_EQ(systematic_trigger(HoldCall::hook_check), HoldTrigger::other_point);
    // Seeds as an exploration draws them are no aims, nor is a tagged seed whose fields name
    // no aim (a fourth call, a point past the reachable ones, a learning run with a point).
    for (std::uint64_t index = 0; index < 10000; ++index) ASSERT_FALSE(aim_of(spread_seed(index)));
    const std::uint64_t hold = aimed_seed({AimKind::hold, HoldCall::send, 3}, 0);
    const std::uint64_t call_bits = std::uint64_t{3} << 36;
    const std::uint64_t point_bits = std::uint64_t{0xFF} << aimed_variation_bits;
    for (const std::uint64_t seed : {hold | call_bits, hold | point_bits,
                                     aimed_seed({AimKind::quiet}, 0) | (std::uint64_t{1} << 30)})
        EXPECT_FALSE(aim_of(seed)) << seed;
}

TEST(Schedule, HoldsAreDescribedInWords) {
    const struct {
        std::vector<ScheduledHold> holds;
        const char* words;
    } rows[] = {
        {{{HoldCall::hook_check, 2, 12ms, HoldTrigger::other_point}},
         "hook-check held at hold point 2 until the listener passed one, at most 12 ms"},
        {{{HoldCall::listener, 0, 800ms, HoldTrigger::other_exit}},
         "listener held at hold point 0 until the hook check exited, at most 800 ms"},
        {{{HoldCall::send, 10, 4ms, HoldTrigger::other_exit}},
         "send held at hold point 10 until the listener passed one, at most 4 ms"},
        {{{HoldCall::send, 1, 4ms, HoldTrigger::other_point},
          {HoldCall::listener, 21, 1ms, HoldTrigger::bound}},
         "send held at hold point 1 until another call passed one, at most 4 ms; and "
         "listener held at hold point 21 for 1 ms"},
    };
    for (const auto& row : rows) {
        Schedule s;
        s.holds = row.holds;
        EXPECT_EQ(describe(s), row.words);
    }
}

TEST(Schedule, DescriptionNamesEachPerturbation) {
    Schedule s;
    // Nothing perturbed: the learning runs' schedule, said as such.
    EXPECT_EQ(describe(s),
              "a learning run: nothing stopped or held, the calls' hold points are counted");
    s.hook_slices = {50us, 500us};
    EXPECT_EQ(describe(s), "listener not stopped; the hook check runs 0.05 ms, stops 0.5 ms");
    s.pause_listener = true;
    s.release = 2500us;
    s.listener_slices = {100us, 2ms};
    s.slice_span = 200ms;
    s.hook_slices = {50us, 500us};
    EXPECT_EQ(describe(s),
              "listener stopped before the send, continued 2.5 ms after the hook check's start; "
              "then the listener runs 0.1 ms, stops 2 ms for 200 ms; the hook check runs "
              "0.05 ms, stops 0.5 ms");
    s.release = -1ms;
    EXPECT_TRUE(describe(s).starts_with("listener stopped before the send, continued 1 ms before"));
    s.release_after_hook = true;
    s.release = 0us;
    EXPECT_TRUE(describe(s).starts_with(
        "listener stopped before the send, continued 0 ms after the hook check exited"));
}

}  // namespace
}  // namespace torvik
