#include "harness/coverage.hpp"

#include "base/decimal.hpp"
#include "harness/explore.hpp"

#include <algorithm>

namespace torvik {

namespace {

// In the systematic pass, every fourth run is a timing schedule: the two strategies mix.
constexpr std::uint64_t timing_every = 4;
// No target's seed is searched for beyond this many run indices (its odds are about 1 in
// 13,000 at worst, so this is never reached but by a model that cannot draw it).
constexpr std::uint64_t search_limit = std::uint64_t{1} << 24;
constexpr int ranks = 5;  // the case's ranks: 0 first

std::string text_of(const RunRecord& record, std::string_view key) {
    const PropertyValue* value = record.find(key);
    if (value == nullptr) return {};
    if (const auto* text = std::get_if<std::string>(value)) return *text;
    return {};
}

std::uint64_t count_of(const RunRecord& record, std::string_view key) {
    const PropertyValue* value = record.find(key);
    if (value == nullptr) return 0;
    if (const auto* number = std::get_if<std::uint64_t>(value)) return *number;
    return 0;
}

}  // namespace

std::optional<std::vector<LearnedCall>> parse_hold_points(std::string_view text) {
    std::vector<LearnedCall> calls;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(';'), text.size());
        const std::string_view entry = text.substr(0, end);
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view digits = entry.substr(colon + 1);
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c < '0' + ranks; }))
            return std::nullopt;
        calls.push_back({std::string(entry.substr(0, colon)), std::string(digits)});
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    if (calls.empty()) return std::nullopt;
    return calls;
}

std::vector<HoldTarget> depth_one_order(const std::vector<LearnedCall>& calls,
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

SeedPlan::SeedPlan(std::uint64_t base_seed, std::uint64_t prefix, std::uint64_t planned,
                   const ExplorationModel& model)
    : base_(base_seed), prefix_(prefix), planned_(planned), model_(model) {
    // An exploration with no run after the learning ones has nothing to aim: its runs draw
    // their seeds' schedules as they come.
    if (planned <= prefix_) return;
    if (!model_.aims() || !model_.quiet || !model_.holds_unavailable().empty()) return;
    // The learning runs' indices: quiet schedules, about 1 in 128 seeds, searched for past
    // every index that the later positions use.
    for (std::uint64_t index = 2 * search_limit; quiet_.size() < prefix_; ++index)
        if (model_.quiet(run_seed(base_, index))) quiet_.push_back(index);
}

void SeedPlan::learn(const std::vector<LearnedCall>& calls, std::uint64_t planned) {
    if (learned_ || !model_.aims()) return;
    learned_ = true;
    planned_ = planned;
    std::set<std::uint64_t> used;
    // The first unused run index from `prefix_` whose seed the predicate accepts.
    const auto find = [&](auto accepts) -> std::optional<std::uint64_t> {
        for (std::uint64_t index = prefix_; index < prefix_ + search_limit; ++index)
            if (!used.count(index) && accepts(run_seed(base_, index))) {
                used.insert(index);
                return run_seed(base_, index);
            }
        return std::nullopt;
    };
    const std::vector<HoldTarget> targets = depth_one_order(calls, model_.reachable_points);
    std::size_t next_target = 0;
    std::uint64_t next_random = prefix_;
    // While targets are left, each slot aims at one (or, every few, is a timing schedule);
    // every slot after them takes the next unused index.
    for (std::uint64_t slot = 0; next_target < targets.size() && prefix_ + slot < planned; ++slot) {
        std::optional<std::uint64_t> seed;
        if (slot % timing_every == timing_every - 1) {
            seed = find([&](std::uint64_t s) { return model_.timing(s); });
        } else {
            while (!seed && next_target < targets.size()) {
                const HoldTarget& target = targets[next_target++];
                seed = find([&](std::uint64_t s) {
                    return model_.systematic(s, target.call, target.point);
                });
            }
        }
        if (!seed) {
            while (used.count(next_random)) ++next_random;
            used.insert(next_random);
            seed = run_seed(base_, next_random++);
        }
        aimed_.push_back(*seed);
    }
    // The indices below next_random are all taken: only those from it on matter.
    for (auto at = used.lower_bound(next_random); at != used.end(); ++at) taken_.push_back(*at);
    next_random_ = next_random;
}

std::uint64_t SeedPlan::random_index(std::uint64_t nth) const {
    std::uint64_t index = next_random_ + nth;
    for (const std::uint64_t taken : taken_) {
        if (taken > index) break;
        ++index;
    }
    return index;
}

std::uint64_t SeedPlan::seed(std::uint64_t position) const {
    if (position < quiet_.size()) return run_seed(base_, quiet_[position]);
    if (!learned_ || position < prefix_ || position >= planned_) return run_seed(base_, position);
    const std::uint64_t slot = position - prefix_;
    if (slot < aimed_.size()) return aimed_[slot];
    return run_seed(base_, random_index(slot - aimed_.size()));
}

void HoldCoverage::add(std::string_view hold_points, std::string_view holds_made,
                       std::uint64_t depth) {
    if (!learned_ && !hold_points.empty()) learned_ = parse_hold_points(hold_points);
    while (!holds_made.empty()) {
        const std::size_t end = std::min(holds_made.find(','), holds_made.size());
        const std::string_view entry = holds_made.substr(0, end);
        const std::size_t colon = entry.find(':');
        if (colon != std::string_view::npos)
            if (const auto point = parse_decimal<std::size_t>(entry.substr(colon + 1)))
                held_.emplace(std::string(entry.substr(0, colon)), *point);
        holds_made.remove_prefix(std::min(end + 1, holds_made.size()));
    }
    if (depth >= 2) ++depth_two_;
}

void HoldCoverage::add(const RunRecord& record) {
    if (!model_.aims()) return;
    add(text_of(record, model_.hold_points_key), text_of(record, model_.holds_made_key),
        count_of(record, model_.hold_depth_key));
}

std::optional<std::string> HoldCoverage::line() const {
    if (!learned_) return std::nullopt;
    std::string text;
    std::size_t points = 0;
    std::size_t covered = 0;
    for (const LearnedCall& call : *learned_) {
        const std::size_t total = std::min(call.ranks.size(), model_.reachable_points);
        std::size_t held = 0;
        for (std::size_t k = 0; k < total; ++k) held += held_.count({call.call, k});
        points += total;
        covered += held;
        text += (text.empty() ? "" : "; ") + std::string(model_.call_words(call.call)) + ": " +
                std::to_string(held) + " of " + std::to_string(total) +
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
    for (const LearnedCall& call : *learned_) {
        const std::size_t total = std::min(call.ranks.size(), model_.reachable_points);
        std::size_t held = 0;
        for (std::size_t k = 0; k < total; ++k) held += held_.count({call.call, k});
        complete = complete && held == total;
        calls[call.call] = {{"points", total}, {"held", held}};
    }
    summary["hold_points"] = calls;
    summary["depth_two_schedules"] = depth_two_;
    summary["depth_one_complete"] = complete;
}

std::string hold_status_fields(const RunRecord& record, const ExplorationModel& model) {
    if (!model.aims()) return "- - 0";
    const auto field = [](const std::string& text) {
        return text.empty() ? std::string("-") : text;
    };
    return field(text_of(record, model.hold_points_key)) + " " +
           field(text_of(record, model.holds_made_key)) + " " +
           std::to_string(count_of(record, model.hold_depth_key));
}

}  // namespace torvik
