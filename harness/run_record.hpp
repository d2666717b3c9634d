// RunRecord: what one run of the case did, beside its verdict: a timeline of its steps as
// offsets from the listener's start, which path delivered, the counts, each call's error
// output, and warnings that do not change the verdict. The case keeps it as it goes on its
// own thread (current_run_record()); the runner resets it before the case and moves it into
// the case's result once the case's thread has ended, for the reporters to show.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvik {

struct TimelineEvent {
    std::chrono::microseconds offset{0};  // from the listener's start, monotonic clock
    std::string step;                     // "listener", "send", "hook-check", "stop", ...
    std::string what;                     // "started pid 1234", "exited 0", ...
};

// The last few KiB of one call's standard error.
struct ErrorOutput {
    std::string call;        // "listener", "send", "hook-check", "stop"
    std::string tail;        // decoded, each ill-formed sequence as U+FFFD
    bool truncated = false;  // the call wrote more than the tail keeps
};

struct RunRecord {
    std::string plim_path;
    std::string delivered_by;  // "stream" or "hook" after a pass; empty otherwise
    std::optional<std::uint64_t> stream_count;
    std::optional<std::uint64_t> hook_count;
    std::vector<TimelineEvent> timeline;  // in the order the events happened
    std::vector<ErrorOutput> error_outputs;
    std::vector<std::string> warnings;
    // An explored run: its seed and its schedule in words; empty for the fixed schedule.
    std::optional<std::uint64_t> seed;
    std::string schedule;

    bool empty() const { return plim_path.empty() && timeline.empty() && warnings.empty(); }
};

// The record of the run in progress. Written only by the case's thread while it runs; read
// by the runner after that thread has ended.
RunRecord& current_run_record();

}  // namespace torvik
