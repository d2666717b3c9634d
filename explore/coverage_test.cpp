// The exploration's aim: the hold points a run reports, the order in which depth one tries
// them, the seeds searched for each (a seed's schedule, drawn by a model made for the test,
// is what the plan says it is), and the coverage line of the summary.
#include "harness/coverage.hpp"

#include "harness/explore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace torvik {
namespace {

// A model whose seeds are told apart by their low bits: 1 in 8 is a timing schedule, 1 in 64
// a quiet one, and a seed is the systematic hold of (call, point) when its bits 8.. say so.
std::string none() { return {}; }
bool timing(std::uint64_t seed) { return seed % 8 == 0; }
bool quiet(std::uint64_t seed) { return seed % 64 == 0; }
std::uint64_t code(std::string_view call, std::size_t point) {
    return (call == "listener" ? 1 : call == "send" ? 2 : 3) * 16 + point;
}
bool systematic(std::uint64_t seed, std::string_view call, std::size_t point) {
    return seed % 8 != 0 && (seed >> 8) % 64 == code(call, point);
}
std::string_view words(std::string_view call) { return call == "send" ? "the send" : call; }

const ExplorationModel model{.holds_unavailable = none,
                             .timing = timing,
                             .quiet = quiet,
                             .systematic = systematic,
                             .call_words = words,
                             .reachable_points = 16,
                             .hold_points_key = "hold_points",
                             .holds_made_key = "holds_made",
                             .hold_depth_key = "hold_depth"};

TEST(HoldPoints, ParsesEachCallsRanksAndRefusesOtherText) {
    const auto parsed = parse_hold_points("listener:0121;send:;hook-check:4");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[0].call, "listener");
    EXPECT_EQ((*parsed)[0].ranks, "0121");
    EXPECT_EQ((*parsed)[1].ranks, "");
    EXPECT_EQ((*parsed)[2].ranks, "4");
    for (const char* bad : {"", "listener", ":01", "listener:0x1", "listener:5"})
        EXPECT_FALSE(parse_hold_points(bad)) << bad;
}

TEST(HoldPoints, DepthOneTriesTheLikelyRacesFirstTakingTheCallsInTurn) {
    const std::vector<LearnedCall> calls = {{"listener", "2010"}, {"send", "11"}, {"hook", "30"}};
    std::vector<std::string> order;
    for (const HoldTarget& target : depth_one_order(calls, 64))
        order.push_back(target.call + std::to_string(target.point));
    EXPECT_EQ(order, (std::vector<std::string>{"listener1", "send0", "hook1", "listener3", "send1",
                                               "hook0", "listener2", "listener0"}));
    // Past the reachable points nothing is aimed at.
    EXPECT_EQ(depth_one_order({{"listener", "1110"}}, 2).size(), 2u);
}

TEST(SeedPlan, LearningRunsAreQuietThenEachPointIsHeldOnceWithTimingMixedIn) {
    const std::vector<LearnedCall> calls = {{"listener", "0011"}, {"send", "01"}};
    constexpr std::uint64_t prefix = 2, planned = 14;
    SeedPlan plan(7, prefix, planned, model);
    for (std::uint64_t position = 0; position < prefix; ++position)
        EXPECT_TRUE(quiet(plan.seed(position))) << position;
    plan.learn(calls, planned);
    std::vector<std::string> aimed;
    std::set<std::uint64_t> seeds;
    for (std::uint64_t position = prefix; position < planned; ++position) {
        const std::uint64_t seed = plan.seed(position);
        seeds.insert(seed);
        std::string what = timing(seed) ? "timing" : "random";
        for (const HoldTarget& target : depth_one_order(calls, 16))
            if (systematic(seed, target.call, target.point))
                what = target.call + std::to_string(target.point);
        aimed.push_back(what);
    }
    EXPECT_EQ(aimed, (std::vector<std::string>{"listener0", "send0", "listener1", "timing", "send1",
                                               "listener2", "listener3", "random", "random",
                                               "random", "random", "random"}))
        << testing::PrintToString(aimed);
    EXPECT_EQ(seeds.size(), planned - prefix) << "a seed runs twice";
    // Every process of the exploration that learns the same points plans the same seeds.
    SeedPlan again(7, prefix, planned, model);
    again.learn(calls, planned);
    for (std::uint64_t position = 0; position < planned; ++position)
        EXPECT_EQ(again.seed(position), plan.seed(position));
    // Unlearned, positions run the seeds as they come; with nothing to aim, the first too.
    const SeedPlan unlearned(7, prefix, planned, model);
    EXPECT_EQ(unlearned.seed(prefix + 3), run_seed(7, prefix + 3));
    const SeedPlan single(7, 1, 1, model);
    EXPECT_EQ(single.seed(0), run_seed(7, 0));
}

// The plan's seeds as they were first computed, every position's at once: a plan counted out
// run by run must give the same, or the seeds printed before would replay other schedules.
std::vector<std::uint64_t> planned_at_once(std::uint64_t base, std::uint64_t prefix,
                                           std::uint64_t planned,
                                           const std::vector<LearnedCall>& calls) {
    std::set<std::uint64_t> used;
    const auto find = [&](auto accepts) -> std::optional<std::uint64_t> {
        for (std::uint64_t index = prefix; index < prefix + (1u << 24); ++index)
            if (!used.count(index) && accepts(run_seed(base, index))) {
                used.insert(index);
                return run_seed(base, index);
            }
        return std::nullopt;
    };
    const std::vector<HoldTarget> targets = depth_one_order(calls, model.reachable_points);
    std::size_t next_target = 0;
    std::uint64_t next_random = prefix;
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t slot = 0; prefix + slot < planned; ++slot) {
        std::optional<std::uint64_t> seed;
        if (next_target < targets.size() && slot % 4 == 3) {
            seed = find(timing);
        } else {
            while (!seed && next_target < targets.size()) {
                const HoldTarget& target = targets[next_target++];
                seed =
                    find([&](std::uint64_t s) { return systematic(s, target.call, target.point); });
            }
        }
        if (!seed) {
            while (used.count(next_random)) ++next_random;
            used.insert(next_random);
            seed = run_seed(base, next_random++);
        }
        seeds.push_back(*seed);
    }
    return seeds;
}

TEST(SeedPlan, CountedOutRunByRunItGivesTheSeedsPlannedAtOnce) {
    // A point that no seed of the model draws ("hook" 9 is past its codes) falls back to a
    // random index among the aimed ones.
    const std::vector<std::vector<LearnedCall>> learned = {
        {{"listener", "0011"}, {"send", "01"}},
        {{"listener", "0"}},
        {{"hook", "1234000000"}, {"send", "4"}, {"listener", "3210"}}};
    for (const std::uint64_t base : {0u, 7u, 12345u})
        for (const std::uint64_t prefix : {1u, 2u, 8u})
            for (const std::uint64_t planned : {prefix, prefix + 3, std::uint64_t{60}})
                for (const std::vector<LearnedCall>& calls : learned) {
                    SCOPED_TRACE(testing::Message() << "base " << base << " prefix " << prefix
                                                    << " planned " << planned);
                    SeedPlan plan(base, prefix, planned, model);
                    plan.learn(calls, planned);
                    const std::vector<std::uint64_t> expected =
                        planned_at_once(base, prefix, planned, calls);
                    for (std::uint64_t slot = 0; slot < expected.size(); ++slot)
                        ASSERT_EQ(plan.seed(prefix + slot), expected[slot]) << "slot " << slot;
                }
}

TEST(SeedPlan, AnExplorationOfAnyLengthIsPlannedWithoutHoldingItsRuns) {
    // Planning every run at once would hold 2^62 seeds: counted out, the far runs come at
    // once, random and each on an index of its own.
    constexpr std::uint64_t prefix = 4, planned = std::uint64_t{1} << 62;
    SeedPlan plan(7, prefix, planned, model);
    plan.learn({{"listener", "0011"}, {"send", "01"}}, planned);
    std::set<std::uint64_t> seeds;
    for (std::uint64_t position = prefix; position < prefix + 40; ++position)
        seeds.insert(plan.seed(position));
    for (const std::uint64_t position : {planned / 2, planned - 2, planned - 1})
        seeds.insert(plan.seed(position));
    EXPECT_EQ(seeds.size(), 43u) << "a seed runs twice";
    // The aimed seeds took indices of their own, low ones: every index up to a far run is
    // taken by one run before it, and the far run takes its own.
    EXPECT_EQ(plan.seed(planned - 1), run_seed(7, planned - 1));
}

TEST(HoldCoverage, SaysPerCallWhatWasHeldAndWhetherDepthOneIsComplete) {
    HoldCoverage coverage(model);
    EXPECT_FALSE(coverage.line());
    coverage.add("listener:01;send:1", "", 0);
    coverage.add("listener:0", "listener:1,send:0", 2);
    EXPECT_EQ(*coverage.line(),
              "listener: 1 of 2 points held; the send: 1 of 1; 1 schedule(s) of depth two; "
              "depth one: 2 of 3 points held");
    coverage.add("", "listener:0", 1);
    coverage.add("", "listener:9", 1);  // a point the learning run never passed
    EXPECT_EQ(*coverage.line(),
              "listener: 2 of 2 points held; the send: 1 of 1; 1 schedule(s) of depth two; "
              "depth one complete");
    nlohmann::ordered_json json;
    coverage.add_json(json);
    EXPECT_EQ(json.dump(),
              R"({"hold_points":{"listener":{"points":2,"held":2},"send":{"points":1,"held":1}},)"
              R"("depth_two_schedules":1,"depth_one_complete":true})");
}

}  // namespace
}  // namespace torvik
