// InterruptReport: what an interrupt leaves of an exploration's reports, on stdout and in the
// output file: each a whole report of its format, with the case as interrupted (the
// interruption as its error) and the runs so far as the summary counts them. The reports are
// started with the exploration and held back: its own report (the run it shows) is written
// apart once its runs are over (end), and from then on an interrupt adds nothing. While it
// lives it is the interrupt's last words (InterruptibleReporter). The harness's thread makes
// it and calls it; the interrupt's watcher writes the reports' ends.
#pragma once

#include "contract/registration.hpp"
#include "harness/report_output.hpp"
#include "harness/reporter.hpp"

#include <memory>
#include <string>

namespace torvik {

class InterruptReport {
public:
    InterruptReport(const ReportSettings& settings, ReportOutputs outputs,
                    const CaseRegistration& registration);
    ~InterruptReport();
    InterruptReport(const InterruptReport&) = delete;
    InterruptReport& operator=(const InterruptReport&) = delete;

    // The runs so far in the summary's words ("explored 3 of 200 run(s) from seed 7: 0
    // failed; ..."), which an interrupted report adds to the interruption's line.
    void count(std::string runs);
    // The exploration's own report is written from here: an interrupt adds none.
    void end();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace torvik
