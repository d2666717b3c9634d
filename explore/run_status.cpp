/*
 * Turns a run's status, and what a learning run learnt, into compact JSON text and back. Both
 * pairs of functions share the helpers for hold points, so the two texts carry points in one form.
 * The helpers that read throw on a missing key, a wrong type or an unknown call label. The two
 * parse functions catch that and return none, so a caller gets a whole value or nothing, never a
 * half-filled one.
 */
#include "explore/run_status.hpp"

#include "base/decimal.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace torvik {

namespace {

using Json = nlohmann::ordered_json;

// Indexed by the value of RunVerdict, and parse_status_line casts the index it finds back to the
// enum, so the order here must stay that of the enumerators.
constexpr std::string_view verdict_names[] = {"ok", "failed", "unrun"};

Json points_json(const std::vector<CallHoldPoints>& calls) {
    Json points = Json::array();
    for (const CallHoldPoints& call : calls)
        points.push_back({{"call", call_label(call.call)}, {"ranks", call.ranks}});
    return points;
}

Json holds_json(const HoldSummary& holds) {
    Json points = points_json(holds.points);
    Json made = Json::array();
    for (const HeldPoint& held : holds.made)
        made.push_back({{"call", call_label(held.call)}, {"point", held.point}});
    return {{"points", std::move(points)}, {"made", std::move(made)}, {"depth", holds.depth}};
}

// Throwing, rather than skipping the entry, makes one unknown label such as "stop" refuse the
// whole text.
HoldCall call_from(const Json& label) {
    const std::optional<HoldCall> call = call_of_label(label.get<std::string>());
    if (!call) throw std::invalid_argument("no call of that label");
    return *call;
}

std::vector<CallHoldPoints> points_from(const Json& json) {
    std::vector<CallHoldPoints> points;
    for (const Json& call : json)
        points.push_back({call_from(call.at("call")), call.at("ranks").get<std::vector<int>>()});
    return points;
}

HoldSummary holds_from(const Json& json) {
    HoldSummary holds;
    holds.depth = json.at("depth").get<std::size_t>();
    holds.points = points_from(json.at("points"));
    for (const Json& held : json.at("made"))
        holds.made.push_back({call_from(held.at("call")), held.at("point").get<std::size_t>()});
    return holds;
}

}  // namespace

// JSON escapes line breaks inside strings, so a warning of two lines still leaves the final line
// end as the only one.
std::string status_line(const RunStatus& status) {
    Json line = {{"seed", std::to_string(status.seed)},
                 {"status", verdict_names[static_cast<std::size_t>(status.verdict)]},
                 {"outcome", status.outcome.empty() ? Json() : Json(status.outcome)},
                 {"warnings", status.warnings}};
    // The keys "holds" and "before_schedule" are left out when unset, and the parser tests for
    // them with contains. "outcome" is written even when empty, as null, because the parser
    // requires that key.
    if (status.holds) line["holds"] = holds_json(*status.holds);
    if (const auto& early = status.before_schedule)
        line["before_schedule"] = {{"what", early->what}, {"at_us", early->at.count()}};
    // A warning can hold any bytes: replaced, never an exception.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<RunStatus> parse_status_line(std::string_view line) {
    try {
        const Json json = Json::parse(line);
        RunStatus status;
        // A seed written as the number 12 throws in get; the string "-1" gets past it and is
        // refused by the check below.
        const auto seed = parse_decimal<std::uint64_t>(json.at("seed").get<std::string>());
        if (!seed) return std::nullopt;
        status.seed = *seed;
        const std::string verdict = json.at("status").get<std::string>();
        std::size_t v = 0;
        while (v < std::size(verdict_names) && verdict_names[v] != verdict) ++v;
        // An unmatched name such as "passed" leaves v at 3, the size of the table, and has to be
        // turned away before the cast; "failed" stops at 1.
        if (v == std::size(verdict_names)) return std::nullopt;
        status.verdict = static_cast<RunVerdict>(v);
        if (!json.at("outcome").is_null()) status.outcome = json.at("outcome").get<std::string>();
        status.warnings = json.at("warnings").get<std::vector<std::string>>();
        if (json.contains("holds")) status.holds = holds_from(json.at("holds"));
        if (json.contains("before_schedule")) {
            const Json& early = json.at("before_schedule");
            status.before_schedule = FailureBeforeSchedule{
                early.at("what").get<std::string>(),
                std::chrono::microseconds(early.at("at_us").get<std::int64_t>())};
        }
        return status;
    } catch (const std::exception&) {
        return std::nullopt;  // no JSON, or not of this form
    }
}

std::string learned_json(const LearnedHolds& learned) {
    return Json{{"learning_runs", learned.learning_runs}, {"points", points_json(learned.points)}}
        .dump();
}

std::optional<LearnedHolds> parse_learned(std::string_view text) {
    try {
        const Json json = Json::parse(text);
        LearnedHolds learned{.learning_runs = json.at("learning_runs").get<std::uint64_t>(),
                             .points = points_from(json.at("points"))};
        // Zero would mean a plan in which no position learns.
        if (learned.learning_runs == 0) return std::nullopt;
        return learned;
    } catch (const std::exception&) {
        return std::nullopt;  // no JSON, or not of this form
    }
}

}  // namespace torvik
