// The runner's events: what it tells the reporters about a run, in this order: SuiteStarted,
// then for each case CaseStarted and CaseFinished (an ignored case has CaseFinished only),
// then SuiteFinished. Plain values, made and consumed on the harness's thread.
#pragma once

#include "contract/registration.hpp"
#include "contract/run_record.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvik {

using Seconds = std::chrono::duration<double>;

enum class CaseStatus { ok, failed, ignored };

// Why a case failed, and where: the position of the step that raised the failure, or the
// case's own position when what escaped carried none.
struct FailureDetails {
    std::string message;
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool replayable = true;  // false: no seed brings it back (Failure::replayable)
};

struct CaseResult {
    CaseStatus status = CaseStatus::ok;
    Seconds exec_time{0};
    std::optional<FailureDetails> failure;  // set when status is failed
    std::optional<std::string> output;      // the captured bytes; none when not captured
    RunRecord record;                       // what the case recorded; empty for other cases
    // False for a failure that came before the case ran (its thread, or a call of its, could
    // not be started): the run's seed would not bring it back.
    bool replayable = true;
};

struct SuiteCounts {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t filtered_out = 0;
};

struct SuiteStarted {
    std::size_t test_count;  // the cases that will be reported: run and ignored
    std::chrono::system_clock::time_point started_at{};  // the wall clock at the suite's start
    // The text formats' head is out already (an exploration writes it before its runs): their
    // reporters write nothing here; the others start their report as always.
    bool head_written = false;
};

struct CaseStarted {
    const CaseRegistration& registration;
};

// Which run of an exploration a report shows: its time is that one run's.
struct ExploredRun {
    std::uint64_t number;  // from 1, by the run's place in the exploration's plan
    std::uint64_t of;      // the runs planned
};

struct CaseFinished {
    const CaseRegistration& registration;
    const CaseResult& result;
    std::optional<ExploredRun> explored{};  // set for the one run an exploration shows
};

struct SuiteFinished {
    SuiteCounts counts;
    Seconds exec_time;
    // The cases that the filters left out, for the reports that list them as skipped.
    std::vector<const CaseRegistration*> filtered_out{};
};

}  // namespace torvik
