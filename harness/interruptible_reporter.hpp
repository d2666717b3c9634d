// InterruptibleReporter: the reports of a run (stdout's, and the output file's beside it),
// which an interrupt lets end: every event reaches each report, in their order, under one
// lock, and the interrupt's watcher thread, which ends the process right after, takes that
// lock and writes each report's end (Reporter::interrupted) to its own output, each within a
// bound, so that a report that is being written, or an output that does not drain, cannot hold
// it. While it lives it is the interrupt's last words (one at a time). The harness's thread
// makes it and sends the events; the watcher's writes the end.
#pragma once

#include "harness/report_output.hpp"
#include "harness/reporter.hpp"

#include <chrono>
#include <mutex>
#include <vector>

namespace torvik {

// One report of a run and the output it goes to.
struct OutputReport {
    Reporter& reporter;
    ReportOutput& output;
};

class InterruptibleReporter final : public Reporter {
public:
    static constexpr std::chrono::milliseconds lock_bound{1000};
    static constexpr std::chrono::milliseconds write_bound{2000};

    explicit InterruptibleReporter(std::vector<OutputReport> reports);
    // Set_last_words waits for a watcher that has begun, so it is never released under the
    // watcher's feet.
    ~InterruptibleReporter() override;
    InterruptibleReporter(const InterruptibleReporter&) = delete;
    InterruptibleReporter& operator=(const InterruptibleReporter&) = delete;

    void suite_started(const SuiteStarted& event) override;
    void case_started(const CaseStarted& event) override;
    void case_finished(const CaseFinished& event) override;
    // From here the report's end is written, whole or in part: an interrupt adds none.
    void suite_finished(const SuiteFinished& event) override;

private:
    static void last_words(int signal_number, std::string_view line);

    const std::vector<OutputReport> reports_;
    std::mutex mutex_;
    bool finished_ = false;
};

}  // namespace torvik
