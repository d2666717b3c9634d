// ExploreProgress: how far an exploration has got, on torvik's stderr so that the report on
// stdout stays clean: runs done of the total, failures, the time elapsed and an estimate of the
// time left. On a terminal one line is rewritten in place after each run; elsewhere (a CI log)
// a plain line is written after a run at most every few seconds. The closing line, for the
// summary, says how many runs passed and how long the exploration took. Harness thread
// only; the clock is a parameter so that tests can drive it.
#pragma once

#include "harness/reporter.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace torvik {

class ExploreProgress {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration log_interval = std::chrono::seconds(5);

    // total: the runs this process is to make. err: where the lines go.
    ExploreProgress(std::uint64_t total, bool terminal, ReportSink err,
                    Clock::time_point start = Clock::now());

    void run_ended(bool passed, Clock::time_point now = Clock::now());
    // Ends the terminal's line, showing the last count; writes nothing elsewhere.
    void finish(Clock::time_point now = Clock::now());

    // "explore: 37 of 200 runs, 0 failed, 12.4s elapsed, about 54s left"
    std::string line(Clock::time_point now) const;
    // "explore: 200 of 200 runs passed, 0 failed, in 1m11s"
    std::string closing(Clock::time_point now) const;
    std::chrono::duration<double> elapsed(Clock::time_point now) const { return now - start_; }

private:
    std::uint64_t total_;
    bool terminal_;
    ReportSink err_;
    Clock::time_point start_;
    Clock::time_point last_written_;
    std::uint64_t done_ = 0;
    std::uint64_t failed_ = 0;
    bool wrote_line_ = false;  // a line is on the terminal, not yet ended
};

// "0.8s", "12.4s", "1m05s", "2h03m".
std::string progress_duration(std::chrono::duration<double> duration);

}  // namespace torvik
