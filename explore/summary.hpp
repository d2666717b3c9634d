// The tally of an exploration's runs and the summary that closes it: how many runs passed,
// how often each of the case's outcomes came, the first failing seed (offered as a race to
// replay, or as a failure before its schedule changed anything, whose replay may pass), the
// warnings by kind and what the holds covered (and how many runs only learnt); as text after
// the report, or as one JSON line. An exploration without holds has a warning of its own
// (exploration_warnings), which fails it under --strict. Plain values; the exploration's thread.
#pragma once

#include "contract/run_record.hpp"
#include "explore/coverage.hpp"
#include "explore/progress.hpp"
#include "explore/run_status.hpp"
#include "explore/shard.hpp"
#include "explore/warning_tally.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik {

// The runs so far, by their outcome labels as the case gives them.
struct Tally {
    std::uint64_t runs = 0;
    std::uint64_t failed = 0;
    std::vector<std::pair<std::string, std::uint64_t>> by_outcome;
    std::optional<std::uint64_t> failing_seed;
    // The failing seed's run failed before its schedule changed anything.
    std::optional<FailureBeforeSchedule> failing_before_schedule;
    std::uint64_t failed_before_running = 0;  // failures that no seed would bring back
    std::uint64_t learning_runs = 0;          // runs whose seed learns (holds nothing)
    WarningTally warnings;
    HoldCoverage coverage;

    void add(const RunStatus& run);
    std::uint64_t count_of(std::string_view outcome) const;
};

// What the summary needs besides the tally.
struct SummaryContext {
    std::uint64_t planned;
    Shard shard;
    std::uint64_t base_seed;
    const std::string& program;
    const RecordNames& names;
    const std::vector<std::string>& warnings;  // the exploration's own (exploration_warnings)
    bool strict;

    // Under --strict the exploration's own warnings fail it, as a run's fail the run.
    bool fails_strict() const { return strict && !warnings.empty(); }
};

// The exploration's own warnings, beside its runs': without holds the schedules are timing
// alone, which seldom reach a race a few system calls wide, so a pass says less.
std::vector<std::string> exploration_warnings();

// Every run passed, and no warning of the exploration fails it.
bool exploration_passed(const Tally& tally, const SummaryContext& context);

// The summary's first line: "explored 3 of 40 run(s) from seed 7: 0 failed; delivered by ...";
// a shard explores its share of the runs, and the count says of what.
std::string explored_line(const Tally& tally, const SummaryContext& context);

// Of a run that failed before its schedule changed anything: "it failed at 501.6 ms, before
// its schedule changed anything (info.json missing: ...): this is not a race a schedule made,
// and a replay of its seed may pass: torvik --seed 7".
std::string before_schedule_words(const FailureBeforeSchedule& failure, std::uint64_t seed,
                                  const std::string& program);

std::string summary(const Tally& tally, const SummaryContext& context,
                    const ExploreProgress& progress);
std::string summary_json(const Tally& tally, const SummaryContext& context,
                         const ExploreProgress& progress);

}  // namespace torvik
