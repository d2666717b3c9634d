// ExplorationModel: what a case tells the exploration about the schedules that its seeds draw,
// so that the runner can aim its runs without knowing the case: whether holds are available,
// which seeds draw a timing schedule or the systematic depth-one hold of a call's hold point,
// the words for a call, the run record's properties that carry the hold points and the holds
// made, and how long one run may take. A case without holds leaves those of holds empty. Plain
// values and pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvik {

struct ExplorationModel {
    // Empty when the case can hold calls here; otherwise why not, in words.
    std::string (*holds_unavailable)() = nullptr;
    bool (*timing)(std::uint64_t seed) = nullptr;
    // A seed whose schedule perturbs nothing: the learning runs' (see SeedPlan).
    bool (*quiet)(std::uint64_t seed) = nullptr;
    bool (*systematic)(std::uint64_t seed, std::string_view call, std::size_t point) = nullptr;
    // "the listener" for "listener".
    std::string_view (*call_words)(std::string_view call) = nullptr;
    // Hold points past this many of a call are never aimed at.
    std::size_t reachable_points = 0;
    // The record's properties: "call:<a digit per point, its rank>;call:..." (0 first, up to 4),
    // the holds made "call:point,call:point", and the schedule's depth.
    std::string_view hold_points_key;
    std::string_view holds_made_key;
    std::string_view hold_depth_key;
    // The longest one run may take, start to end, on a loaded machine; zero: no bound given.
    // An exploration's worker that ends no run for longer is stuck.
    std::chrono::milliseconds longest_run{0};

    bool aims() const { return systematic != nullptr; }
};

}  // namespace torvik
