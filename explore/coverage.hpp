// Coverage of an exploration's holds, and the seeds that aim its runs. SeedPlan gives the seed
// of each run position: the first `prefix` positions (one per process of the exploration) run
// quiet seeds (schedules that perturb nothing; when there are later runs to aim) and learn
// each call's hold points; from there on, once learned, every hold point is held once (depth
// one, the likely races first, a timing schedule every few runs), each by the first run seed
// whose drawn schedule is that hold, so that a replay of the seed means the same hold; then
// random schedules, each worked out when its position is asked for: the plan keeps what the
// hold points need, never a seed per run. HoldCoverage tallies what the runs held and says so
// in the summary. Plain values; the harness's thread.
#pragma once

#include "contract/exploration_model.hpp"
#include "contract/run_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik {

// One call's hold points as a run learned them: a rank digit per point.
struct LearnedCall {
    std::string call;
    std::string ranks;
};

// "listener:0121;send:11" as its calls; nothing for a text that is not one.
std::optional<std::vector<LearnedCall>> parse_hold_points(std::string_view text);

struct HoldTarget {
    std::string call;
    std::size_t point;
};

// The depth-one targets in the order they are tried: the calls in turn, each with its next
// point by rank (0 first, then in the run's order).
std::vector<HoldTarget> depth_one_order(const std::vector<LearnedCall>& calls,
                                        std::size_t reachable);

class SeedPlan {
public:
    SeedPlan(std::uint64_t base_seed, std::uint64_t prefix, std::uint64_t planned,
             const ExplorationModel& model);

    // The seeds of positions from `prefix` up to `planned`, from the hold points of a run;
    // the first call that learns anything fixes them. It searches the aimed seeds, one per
    // hold point and a timing one every few runs; the random ones after them are counted out
    // as they are asked for, so the plan holds nothing that grows with `planned`.
    void learn(const std::vector<LearnedCall>& calls, std::uint64_t planned);
    bool learned() const { return learned_; }
    std::uint64_t seed(std::uint64_t position) const;

private:
    // The run index of the random slot `nth` after the aimed ones: the nth index from
    // next_random_ on that no aimed seed took.
    std::uint64_t random_index(std::uint64_t nth) const;

    std::uint64_t base_;
    std::uint64_t prefix_;
    std::uint64_t planned_;
    const ExplorationModel& model_;
    bool learned_ = false;
    std::vector<std::uint64_t> quiet_;  // the indices of positions 0 .. prefix_ - 1
    // Once learned: the seeds of positions prefix_, prefix_ + 1, ... up to the last aimed one
    // (with the random ones among them), the run indices they took, in order, and the first
    // index that the random slots after them may take.
    std::vector<std::uint64_t> aimed_;
    std::vector<std::uint64_t> taken_;
    std::uint64_t next_random_ = 0;
};

// What the holds of the runs so far covered.
class HoldCoverage {
public:
    explicit HoldCoverage(const ExplorationModel& model) : model_(model) {}
    // A run's properties as its status line carries them; empty texts for none.
    void add(std::string_view hold_points, std::string_view holds_made, std::uint64_t depth);
    void add(const RunRecord& record);
    const std::optional<std::vector<LearnedCall>>& learned() const { return learned_; }

    // "the listener: 9 of 9 points held; the send: 4 of 4; ...; depth one complete", or
    // nothing when no run learned any hold point.
    std::optional<std::string> line() const;
    void add_json(nlohmann::ordered_json& summary) const;

private:
    const ExplorationModel& model_;
    std::optional<std::vector<LearnedCall>> learned_;
    std::set<std::pair<std::string, std::size_t>> held_;
    std::uint64_t depth_two_ = 0;
};

// The status line's fields of a run's holds ("<points> <made> <depth>", "-" for empty).
std::string hold_status_fields(const RunRecord& record, const ExplorationModel& model);

}  // namespace torvik
