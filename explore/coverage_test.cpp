// The exploration's aim: the order in which depth one tries the hold points a run learned, the
// seeds the plan gives each run position (an aimed seed draws exactly what it aims at), and
// the coverage line of the summary.
#include "explore/coverage.hpp"

#include "explore/explore.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace torvik {
namespace {

using namespace std::chrono_literals;

constexpr HoldCall listener = HoldCall::listener;
constexpr HoldCall send = HoldCall::send;
constexpr HoldCall hook = HoldCall::hook_check;

// "listener1" for point 1 of the listener.
std::string named(HoldCall call, std::size_t point) {
    return std::string(call_label(call)) + std::to_string(point);
}

TEST(HoldPoints, DepthOneTriesTheLikelyRacesFirstTakingTheCallsInTurn) {
    const std::vector<CallHoldPoints> calls = {
        {listener, {2, 0, 1, 0}}, {send, {1, 1}}, {hook, {3, 0}}};
    std::vector<std::string> order;
    for (const HoldTarget& target : depth_one_order(calls, 64))
        order.push_back(named(target.call, target.point));
    EXPECT_EQ(order, (std::vector<std::string>{"listener1", "send0", "hook-check1", "listener3",
                                               "send1", "hook-check0", "listener2", "listener0"}));
    // Past the reachable points nothing is aimed at.
    EXPECT_EQ(depth_one_order({{listener, {1, 1, 1, 0}}}, 2).size(), 2u);
}

// What a run position's seed draws, in a word: "quiet", "timing", "random" or the hold.
std::string drawn(std::uint64_t seed) {
    const std::optional<Aim> aim = aim_of(seed);
    if (!aim) return "random";
    const Schedule schedule = draw_schedule(seed);
    if (aim->kind == AimKind::quiet) {
        EXPECT_TRUE(schedule.timing() && !schedule.pause_listener &&
                    !schedule.listener_slices.on() && !schedule.hook_slices.on())
            << describe(schedule);
        return "quiet";
    }
    if (aim->kind == AimKind::timing) {
        EXPECT_TRUE(schedule.timing()) << describe(schedule);
        return "timing";
    }
    // The systematic hold of the point: depth one, the call's trigger, a bound long enough.
    EXPECT_EQ(schedule.holds.size(), 1u) << describe(schedule);
    if (schedule.holds.size() != 1) return "?";
    const ScheduledHold& hold = schedule.holds.front();
    EXPECT_EQ(hold.trigger, systematic_trigger(hold.call));
    EXPECT_GE(hold.bound, systematic_bound_floor);
    EXPECT_LE(hold.bound, longest_hold);
    return named(hold.call, hold.point);
}

TEST(SeedPlan, LearningRunsAreQuietThenEachPointIsHeldOnceWithTimingMixedIn) {
    const std::vector<CallHoldPoints> calls = {{listener, {0, 0, 1, 1}}, {send, {0, 1}}};
    constexpr std::uint64_t prefix = 1, planned = 14;
    SeedPlan plan(7, prefix, planned, true);
    std::vector<std::string> runs;
    for (std::uint64_t position = 0; position < prefix; ++position)
        runs.push_back(drawn(plan.seed(position)));
    plan.learn(calls);
    std::set<std::uint64_t> seeds;
    for (std::uint64_t position = prefix; position < planned; ++position) {
        seeds.insert(plan.seed(position));
        runs.push_back(drawn(plan.seed(position)));
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"quiet", "listener0", "send0", "listener1", "timing",
                                              "send1", "listener2", "listener3", "random", "random",
                                              "random", "random", "random", "random"}));
    EXPECT_EQ(seeds.size(), planned - prefix) << "a seed runs twice";
    EXPECT_EQ(plan.seed(planned - 1), run_seed(7, planned - 1));
    // Every process of the exploration that learns the same points plans the same seeds, and
    // another base seed varies what the aims leave open.
    SeedPlan again(7, prefix, planned, true);
    SeedPlan other(8, prefix, planned, true);
    again.learn(calls);
    other.learn(calls);
    for (std::uint64_t position = 0; position < planned; ++position) {
        EXPECT_EQ(again.seed(position), plan.seed(position));
        EXPECT_NE(other.seed(position), plan.seed(position));
    }
}

// Shard k of n makes positions k, k + n, ...: each shard holds points of every call and takes
// its turn at timing schedules, and the shards together still hold each point once.
TEST(SeedPlan, EveryShardHoldsEachCallsPointsAndTakesItsTurnAtTiming) {
    const std::vector<CallHoldPoints> calls = {{listener, std::vector<int>(8, 0)},
                                               {send, std::vector<int>(8, 0)},
                                               {hook, std::vector<int>(8, 0)}};
    for (const std::uint64_t shards : {2u, 3u, 4u, 6u}) {
        SeedPlan plan(7, shards, 60, true);
        plan.learn(calls);
        std::multiset<std::string> held;
        for (std::uint64_t shard = 0; shard < shards; ++shard) {
            std::set<std::string> calls_held;
            std::size_t timing = 0;
            for (std::uint64_t position = shards + shard; position < 60; position += shards) {
                const std::string run = drawn(plan.seed(position));
                if (run == "timing") ++timing;
                if (run == "random" || run == "timing") continue;
                held.insert(run);
                calls_held.insert(run.substr(0, run.size() - 1));
            }
            EXPECT_EQ(calls_held.size(), 3u) << "shard " << shard << " of " << shards;
            EXPECT_GE(timing, 1u) << "shard " << shard << " of " << shards;
        }
        EXPECT_EQ(held.size(), 24u) << shards << " shards";
        EXPECT_EQ(std::set<std::string>(held.begin(), held.end()).size(), 24u) << shards;
    }
}

TEST(SeedPlan, WithNothingToAimRunsDrawTheirSeedsAsTheyCome) {
    const std::vector<CallHoldPoints> calls = {{listener, {0}}};
    const struct {
        const char* what;
        std::uint64_t prefix, planned;
        bool holds, learns;
    } rows[] = {
        {"not learned yet", 2, 14, true, false},
        {"no run after the learning ones", 2, 2, true, true},
        {"no holds here", 2, 14, false, true},
    };
    for (const auto& row : rows) {
        SeedPlan plan(7, row.prefix, row.planned, row.holds);
        if (row.learns) plan.learn(calls);
        for (std::uint64_t position = row.prefix; position < row.planned; ++position)
            EXPECT_EQ(plan.seed(position), run_seed(7, position)) << row.what;
        EXPECT_EQ(plan.seed(0) == run_seed(7, 0), !row.holds || row.planned <= row.prefix)
            << row.what;
    }
}

TEST(SeedPlan, AnExplorationOfAnyLengthIsPlannedWithoutHoldingItsRuns) {
    // Planning every run at once would hold 2^62 seeds: the far runs come at once, each its own.
    constexpr std::uint64_t prefix = 4, planned = std::uint64_t{1} << 62;
    SeedPlan plan(7, prefix, planned, true);
    plan.learn({{listener, {0, 0, 1, 1}}, {send, {0, 1}}});
    std::set<std::uint64_t> seeds;
    for (std::uint64_t position = 0; position < prefix + 40; ++position)
        seeds.insert(plan.seed(position));
    for (const std::uint64_t position : {planned / 2, planned - 2, planned - 1})
        seeds.insert(plan.seed(position));
    EXPECT_EQ(seeds.size(), prefix + 43u) << "a seed runs twice";
}

TEST(HoldCoverage, SaysPerCallWhatWasHeldAndWhetherDepthOneIsComplete) {
    HoldCoverage coverage;
    EXPECT_FALSE(coverage.line());
    coverage.add({.points = {{listener, {0, 1}}, {send, {1}}}, .made = {}, .depth = 0});
    coverage.add({.points = {{listener, {0}}}, .made = {{listener, 1}, {send, 0}}, .depth = 2});
    EXPECT_EQ(*coverage.line(),
              "the listener: 1 of 2 points held; the send: 1 of 1; 1 schedule(s) of depth two; "
              "depth one: 2 of 3 points held");
    coverage.add({.points = {}, .made = {{listener, 0}}, .depth = 1});
    coverage.add({.points = {}, .made = {{listener, 9}}, .depth = 1});  // never passed
    EXPECT_EQ(*coverage.line(),
              "the listener: 2 of 2 points held; the send: 1 of 1; 1 schedule(s) of depth two; "
              "depth one complete");
    nlohmann::ordered_json json;
    coverage.add_json(json);
    EXPECT_EQ(json.dump(),
              R"({"hold_points":{"listener":{"points":2,"held":2},"send":{"points":1,"held":1}},)"
              R"("depth_two_schedules":1,"depth_one_complete":true})");
}

}  // namespace
}  // namespace torvik
