// The runner: runs the selected cases one after another, each on a CaseThread with its
// output captured, judges each outcome and hands the events to a Reporter. The case's
// thread catches whatever leaves the entry; nothing reaches std::terminate. Call from the
// harness's thread; it blocks while a case runs.
#pragma once

#include "contract/case_context.hpp"
#include "harness/events.hpp"
#include "harness/reporter.hpp"
#include "harness/selection.hpp"

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

namespace torvik {

struct RunSettings {
    bool capture = true;
    std::chrono::milliseconds long_running_after = std::chrono::seconds(60);
    // The harness's own stderr, which a capture does not redirect: notices and warnings.
    std::function<void(std::string_view line)> notify;
    // The plim under test: the run record's plim_path when the case left it empty.
    std::string plim_path;
    // A pass whose record has warnings of the run's kind is a failure that names them
    // (--strict); the machine's warnings stay warnings.
    bool strict = false;
    // What every run is asked to do: a seed replays that one schedule.
    RunPlan plan;
};

// Runs one case to its outcome on a thread of its own, handing it a fresh CaseContext with
// settings.plan and the current step cleared; the result takes the context's record once the
// case's thread has ended. Under settings.strict a pass with warnings of the run's kind
// (RunRecord::strict_warnings) becomes a failure at the case's position.
CaseResult run_case(const CaseRegistration& registration, const RunSettings& settings);

// Runs the cases whose disposition is run, reports every event; gives the counts.
SuiteCounts run_suite(std::span<const SelectedCase> selected, const RunSettings& settings,
                      Reporter& reporter);

}  // namespace torvik
