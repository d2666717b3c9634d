// Coverage of an exploration's holds, and the seeds that aim its runs. SeedPlan gives the seed
// of each run position: the first `prefix` positions (one per shard of the exploration, however
// many workers it has) run learning seeds (nothing stopped or held; when there are later runs to
// aim) and learn each call's hold points; from there on, once learned, every hold point is held
// once (depth one,
// the likely races first, a timing schedule every few runs), each by the aimed seed of that
// hold (scenario/schedule.hpp), which draws it and nothing else, so that a replay of the seed
// means the same hold; then random schedules. The plan keeps the aimed seeds, never a seed per
// run. HoldCoverage tallies what the runs held and says so in the summary. Plain values; the
// exploration's thread.
#pragma once

#include "scenario/hold_summary.hpp"
#include "scenario/schedule.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace torvik {

struct HoldTarget {
    HoldCall call = HoldCall::listener;
    std::size_t point = 0;
    bool operator==(const HoldTarget&) const = default;
};

// The depth-one targets in the order they are tried: the calls in turn, each with its next
// point by rank (0 first, then in the run's order); none past `reachable` points of a call.
std::vector<HoldTarget> depth_one_order(const std::vector<CallHoldPoints>& calls,
                                        std::size_t reachable);

class SeedPlan {
public:
    // `aims`: holds are available, so that the runs can be aimed at hold points.
    SeedPlan(std::uint64_t base_seed, std::uint64_t prefix, std::uint64_t planned, bool aims);

    // The seeds of positions from `prefix` on, from the hold points of a run; the first call
    // that learns anything fixes them.
    void learn(const std::vector<CallHoldPoints>& calls);
    bool learned() const { return learned_; }
    // Whether the first `prefix` positions learn: holds are available and runs follow them.
    bool aims() const { return aims_; }
    std::uint64_t seed(std::uint64_t position) const;

private:
    std::uint64_t base_;
    std::uint64_t prefix_;
    std::uint64_t planned_;
    bool aims_;
    bool learned_ = false;
    // Once learned: the seeds of positions prefix_, prefix_ + 1, ... up to the last aimed one.
    std::vector<std::uint64_t> aimed_;
};

// What the holds of the runs so far covered.
class HoldCoverage {
public:
    void add(const HoldSummary& run);
    const std::optional<std::vector<CallHoldPoints>>& learned() const { return learned_; }

    // "the listener: 9 of 9 points held; the send: 4 of 4; ...; depth one complete", or
    // nothing when no run learned any hold point.
    std::optional<std::string> line() const;
    void add_json(nlohmann::ordered_json& summary) const;

private:
    // Of each learned call: its points (the reachable ones) and how many a run held.
    struct CallCount {
        HoldCall call;
        std::size_t points;
        std::size_t held;
    };
    std::vector<CallCount> counts() const;

    std::optional<std::vector<CallHoldPoints>> learned_;
    std::set<HeldPoint> held_;
    std::uint64_t depth_two_ = 0;
};

}  // namespace torvik
