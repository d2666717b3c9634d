/*
 * Counts the ended runs of an exploration and words its result, as text or as one JSON line.
 * Tally::add takes in one run status at a time, and the summaries then read the finished tally
 * together with the context and the progress clock. The exploration passes when no run failed and
 * its own warnings do not fail it under strict; the JSON event and the text's strict line rest on
 * the same test. Of the failures, just the first that a seed can bring back is offered for replay.
 */
#include "explore/summary.hpp"

#include "scenario/call_holds.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

namespace torvik {

namespace {

// "; <verb> by <words> in 3, by <words> in 0", an outcome after another, from the case's
// names.
std::string outcome_counts(const Tally& tally, const RecordNames& names) {
    // The empty text marks the first outcome, so the verb is written once. A case that names no
    // outcomes adds nothing to the line.
    std::string text;
    for (const OutcomeKind& kind : names.outcomes) {
        text += text.empty() ? "; " + std::string(names.outcome_verb) + " by " : ", by ";
        text += std::string(kind.words) + " in " + std::to_string(tally.count_of(kind.label));
    }
    return text;
}

// The summary's warnings: an outcome that no run of a passing exploration came to, and the
// exploration's own, with what --strict makes of them.
std::string warning_lines(const Tally& tally, const SummaryContext& context) {
    std::string text;
    // A single run comes to one outcome at most, so the others being absent would say nothing;
    // after a failure the gap is not reported either. These lines do not touch fails_strict, which
    // looks at context.warnings alone.
    if (tally.runs > 1 && tally.failed == 0)
        for (const OutcomeKind& kind : context.names.outcomes)
            if (tally.count_of(kind.label) == 0)
                text += "warning: " + std::string(kind.words) + " " +
                        std::string(context.names.outcome_verb) + " in none of the runs\n";
    for (const std::string& warning : context.warnings) text += "warning: " + warning + "\n";
    // With a failed run the exploration fails anyway, so strictness is named only where it alone
    // decides.
    if (tally.failed == 0 && context.fails_strict())
        text += "the exploration fails: --strict (or TORVIK_STRICT) makes a warning fail\n";
    return text;
}

}  // namespace

std::string explored_line(const Tally& tally, const SummaryContext& context) {
    const Shard& shard = context.shard;
    // With 10 runs planned and 4 shards, the shard of index 1 owns runs 1, 5 and 9: (10 - 1 + 3) /
    // 4 = 3. The text shows the index as its variable had it, so where counting starts from 1 this
    // one reads "shard 2 of 4 (10 in all)".
    const std::string share = shard.total == 1
                                  ? std::to_string(context.planned) + " run(s)"
                                  : std::to_string(shard_runs(context.planned, shard)) +
                                        " run(s) of shard " + std::to_string(shard.shown) + " of " +
                                        std::to_string(shard.total) + " (" +
                                        std::to_string(context.planned) + " in all)";
    return "explored " + std::to_string(tally.runs) + " of " + share + " from seed " +
           std::to_string(context.base_seed) + ": " + std::to_string(tally.failed) + " failed" +
           outcome_counts(tally, context.names) + "\n";
}

// To be called once for each run; the order of the calls decides which failing seed is kept. An
// unrun verdict counts both as failed and as failed before running, but never supplies the seed.
// If seed 7 is unrun and then 8 and 9 fail, failed is 3, failed_before_running is 1 and
// failing_seed is 8.
void Tally::add(const RunStatus& run) {
    ++runs;
    warnings.add(run.warnings);
    if (run.verdict != RunVerdict::ok) {
        ++failed;
        if (run.verdict == RunVerdict::unrun)
            ++failed_before_running;
        else if (!failing_seed) {
            // Both fields are set together, so they describe the same run.
            failing_seed = run.seed;
            failing_before_schedule = run.before_schedule;
        }
    }
    if (run.holds) coverage.add(*run.holds);
    // Whether a run learns is read from its seed, not from its holds, so a learning run that
    // failed or reported no holds is counted too.
    if (const std::optional<Aim> aim = aim_of(run.seed); aim && aim->kind == AimKind::quiet)
        ++learning_runs;
    // Leaves early for a run without an outcome: counting that concerns every run belongs above
    // this line.
    if (run.outcome.empty()) return;
    for (auto& [label, count] : by_outcome)
        if (label == run.outcome) return (void)++count;
    by_outcome.emplace_back(run.outcome, 1);
}

// Gives 0 for a label that no run came to. The summaries ask by the case's names, so a label
// outside those names is tallied but not shown.
std::uint64_t Tally::count_of(std::string_view outcome) const {
    for (const auto& [label, count] : by_outcome)
        if (label == outcome) return count;
    return 0;
}

// SummaryContext keeps a reference to such a list, so the list has to outlive the context.
std::vector<std::string> exploration_warnings() {
    const HoldsHere& here = holds_here();
    if (here.available) return {};
    return {"explored without holds (" + here.reason +
            "): timing schedules alone, which seldom reach a race a few system calls wide"};
}

// Warnings of single runs and outcomes never reached play no part here. A tally without runs
// passes too, unless strictness fails it.
bool exploration_passed(const Tally& tally, const SummaryContext& context) {
    return tally.failed == 0 && !context.fails_strict();
}

std::string before_schedule_words(const FailureBeforeSchedule& failure, std::uint64_t seed,
                                  const std::string& program) {
    // Large enough for any 64-bit count of microseconds, which takes at most 22 characters here.
    // 501600 becomes "501.6 ms".
    char at[32];
    std::snprintf(at, sizeof at, "%.1f ms", static_cast<double>(failure.at.count()) / 1000.0);
    return "it failed at " + std::string(at) + ", before its schedule changed anything (" +
           failure.what + "): this is not a race a schedule made, and a replay of its seed may " +
           "pass: " + program + " --seed " + std::to_string(seed);
}

std::string summary(const Tally& tally, const SummaryContext& context,
                    const ExploreProgress& progress) {
    // Each part brings its own line end, except the closing line, which gets one at the return.
    std::string text = explored_line(tally, context);
    if (const std::optional<std::string> covered = tally.coverage.line())
        text += "holds: " + std::to_string(tally.learning_runs) + " learning run(s); " + *covered +
                "\n";
    // The first failing seed gets one of two wordings, never both. When all failures were unrun
    // there is no seed, and only the count of those runs follows.
    if (tally.failing_seed && tally.failing_before_schedule)
        text += "the failing run: " +
                before_schedule_words(*tally.failing_before_schedule, *tally.failing_seed,
                                      context.program) +
                "\n";
    else if (tally.failing_seed)
        text += "replay the failing run: " + context.program + " --seed " +
                std::to_string(*tally.failing_seed) + "\n";
    if (tally.failed_before_running > 0)
        text += std::to_string(tally.failed_before_running) +
                " run(s) failed before the case could run (see the failure): no seed replays "
                "that\n";
    text += warning_lines(tally, context);
    return text + tally.warnings.text() + progress.closing(ExploreProgress::Clock::now()) + "\n";
}

std::string summary_json(const Tally& tally, const SummaryContext& context,
                         const ExploreProgress& progress) {
    // An ordered object, so the keys come out in the order they are added here.
    nlohmann::ordered_json line = {{"type", "explore"},
                                   {"event", exploration_passed(tally, context) ? "ok" : "failed"},
                                   {"runs", tally.runs},
                                   {"planned", context.planned},
                                   {"failed", tally.failed}};
    // The key is built from the case's names: a verb "delivered" and a label "hook" give
    // "delivered_by_hook". Outcomes that never came are written as 0.
    for (const OutcomeKind& kind : context.names.outcomes)
        line[std::string(context.names.outcome_verb) + "_by_" + std::string(kind.label)] =
            tally.count_of(kind.label);
    tally.coverage.add_json(line);
    line["learning_runs"] = tally.learning_runs;
    line["base_seed"] = std::to_string(context.base_seed);  // seeds are strings in JSON
    if (tally.failing_seed) line["failing_seed"] = std::to_string(*tally.failing_seed);
    if (const auto& early = tally.failing_before_schedule)
        line["failed_before_schedule"] = {
            {"what", early->what}, {"at_ms", static_cast<double>(early->at.count()) / 1000.0}};
    if (tally.failed_before_running > 0)
        line["failed_before_running"] = tally.failed_before_running;
    // Cannot go below zero, as add raises failed at most once for each run. Unrun runs are among
    // those taken off.
    line["passed"] = tally.runs - tally.failed;
    line["exec_time"] = progress.elapsed(ExploreProgress::Clock::now()).count();
    line["runs_with_warnings"] = tally.warnings.runs_with_warnings;
    // Starts as an explicit object so that an exploration without warnings writes {} and not null.
    // Each entry is keyed by the kind's example text rather than by the kind itself.
    nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : tally.warnings.by_kind) kinds[count.example] = count.runs;
    line["warnings_by_kind"] = std::move(kinds);
    line["warnings"] = context.warnings;
    return line.dump() + "\n";
}

}  // namespace torvik
