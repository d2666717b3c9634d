#include "explore/coverage.hpp"

#include "explore/explore.hpp"

#include <algorithm>

namespace torvik {

namespace {

// In the systematic pass, every fourth run is a timing schedule: the two strategies mix.
constexpr std::uint64_t timing_every = 4;

}  // namespace

std::vector<HoldTarget> depth_one_order(const std::vector<CallHoldPoints>& calls,
                                        std::size_t reachable) {
    // Each call's points, the likeliest races first (in the order of the run among equals).
    std::vector<std::vector<std::size_t>> of_call(calls.size());
    for (std::size_t c = 0; c < calls.size(); ++c) {
        for (std::size_t k = 0; k < std::min(calls[c].ranks.size(), reachable); ++k)
            of_call[c].push_back(k);
        std::stable_sort(of_call[c].begin(), of_call[c].end(),
                         [&ranks = calls[c].ranks](std::size_t a, std::size_t b) {
                             return ranks[a] < ranks[b];
                         });
    }
    // Then the calls in turn, so that a call with few points gets to its best one early.
    std::vector<HoldTarget> order;
    for (std::size_t turn = 0;; ++turn) {
        bool any = false;
        for (std::size_t c = 0; c < calls.size(); ++c) {
            if (turn >= of_call[c].size()) continue;
            order.push_back({calls[c].call, of_call[c][turn]});
            any = true;
        }
        if (!any) return order;
    }
}

SeedPlan::SeedPlan(std::uint64_t base_seed, std::uint64_t prefix, std::uint64_t planned, bool aims)
    // An exploration with no run after the learning ones has nothing to aim: its runs draw
    // their seeds' schedules as they come.
    : base_(base_seed), prefix_(prefix), planned_(planned), aims_(aims && planned > prefix) {}

void SeedPlan::learn(const std::vector<CallHoldPoints>& calls) {
    if (learned_ || !aims_) return;
    learned_ = true;
    const std::vector<HoldTarget> targets = depth_one_order(calls, reachable_points);
    // The shards (one learning position each) take the slots in turns, shard k every
    // prefix_-th. So the slots go in rounds of one slot per shard: every timing_every-th round
    // is timing schedules, and each round of holds takes the next prefix_ targets, turned by
    // one place a round of holds, so that no shard gets only one call's points (the calls take
    // turns in the targets) or only timing runs.
    const std::uint64_t stride = std::max<std::uint64_t>(prefix_, 1);
    for (std::uint64_t slot = 0; prefix_ + slot < planned_; ++slot) {
        const std::uint64_t round = slot / stride;
        const std::uint64_t place = slot % stride;
        const std::uint64_t holds_before = round - round / timing_every;  // rounds of holds
        const std::uint64_t group = holds_before * stride;  // the first target of this round
        if (group >= targets.size()) break;
        const std::uint64_t variation = run_seed(base_, prefix_ + slot);
        Aim aim{AimKind::timing};
        if (round % timing_every != timing_every - 1) {
            // A last group shorter than a round goes unturned, so that each of it is taken.
            const bool whole = group + stride <= targets.size();
            const std::uint64_t at = group + (whole ? (place + holds_before) % stride : place);
            if (at < targets.size()) aim = {AimKind::hold, targets[at].call, targets[at].point};
        }
        aimed_.push_back(aimed_seed(aim, variation));
    }
}

std::uint64_t SeedPlan::seed(std::uint64_t position) const {
    if (aims_ && position < prefix_) return aimed_seed({AimKind::quiet}, run_seed(base_, position));
    if (learned_ && position >= prefix_ && position - prefix_ < aimed_.size())
        return aimed_[position - prefix_];
    return run_seed(base_, position);
}

void HoldCoverage::add(const HoldSummary& run) {
    if (!learned_ && !run.points.empty()) learned_ = run.points;
    held_.insert(run.made.begin(), run.made.end());
    if (run.depth >= 2) ++depth_two_;
}

std::vector<HoldCoverage::CallCount> HoldCoverage::counts() const {
    std::vector<CallCount> counts;
    for (const CallHoldPoints& call : learned_.value_or(std::vector<CallHoldPoints>())) {
        const std::size_t points = std::min(call.ranks.size(), reachable_points);
        std::size_t held = 0;
        for (std::size_t k = 0; k < points; ++k) held += held_.count({call.call, k});
        counts.push_back({call.call, points, held});
    }
    return counts;
}

std::optional<std::string> HoldCoverage::line() const {
    if (!learned_) return std::nullopt;
    std::string text;
    std::size_t points = 0;
    std::size_t covered = 0;
    for (const CallCount& count : counts()) {
        points += count.points;
        covered += count.held;
        text += (text.empty() ? "" : "; ") + std::string(call_words(count.call)) + ": " +
                std::to_string(count.held) + " of " + std::to_string(count.points) +
                (text.empty() ? " points held" : "");
    }
    text += "; " + std::to_string(depth_two_) + " schedule(s) of depth two; ";
    text += covered == points ? std::string("depth one complete")
                              : "depth one: " + std::to_string(covered) + " of " +
                                    std::to_string(points) + " points held";
    return text;
}

void HoldCoverage::add_json(nlohmann::ordered_json& summary) const {
    if (!learned_) return;
    nlohmann::ordered_json calls = nlohmann::ordered_json::object();
    bool complete = true;
    for (const CallCount& count : counts()) {
        complete = complete && count.held == count.points;
        calls[std::string(call_label(count.call))] = {{"points", count.points},
                                                      {"held", count.held}};
    }
    summary["hold_points"] = calls;
    summary["depth_two_schedules"] = depth_two_;
    summary["depth_one_complete"] = complete;
}

}  // namespace torvik
