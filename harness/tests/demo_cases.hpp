// The failures that harness_demo's cases raise and the run records its cases fill. The tests
// raise and build the same ones to learn what a report must show. Any thread.
#pragma once

#include "contract/failure.hpp"
#include "contract/run_record.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::demo {

// Controls, an escape sequence, ill-formed UTF-8, U+FFFE, XML's special characters and the
// white space that XML keeps only when escaped.
inline constexpr std::string_view junk_bytes =
    "ctl \x01\x02\x1b[31m bad \xff\xfe\xc3 nonchar \xef\xbf\xbe <&> ]]> \"q\" 'a'\t\r\nend";

[[noreturn]] inline void raise_spawn_failure() { fail_with("spawn failed", Error::os(ENOENT)); }

[[noreturn]] inline void raise_junk_failure() {
    throw Failure("junk: " + std::string(junk_bytes), Here::current());
}

inline constexpr std::string_view default_plim = "/opt/demo/bin/plim";

// The names of the demo's run records, those of torvik's own case: every record carries the
// three properties, and a pass says which path delivered.
inline RecordNames record_names() {
    static constexpr std::string_view properties[] = {"delivered_by", "stream_count", "hook_count"};
    static constexpr OutcomeKind outcomes[] = {{"stream", "the stream"},
                                               {"hook", "the hook check"}};
    return {.properties = properties, .outcome_verb = "delivered", .outcomes = outcomes};
}

// A pass whose listener had to be killed: the plim path is left to the harness.
inline RunRecord warned_pass_record() {
    using std::chrono::microseconds;
    RunRecord record;
    record.outcome = "stream";
    record.set("delivered_by", "stream");
    record.set("stream_count", std::uint64_t{1});
    record.set("hook_count", std::uint64_t{0});
    record.timeline = {{microseconds(0), "listener", "started pid 4242"},
                       {microseconds(512'345), "send", "exited 0"},
                       {microseconds(12'650'000), "listener", "killed by SIGKILL"}};
    record.warnings = {"the listener did not exit after the stop and was killed",
                       "the listener's exit status was not 0 (killed by signal 9)"};
    return record;
}

inline constexpr std::string_view overload_warning =
    "the machine was overloaded: the 500 ms settle wait took 812 ms";

// A pass on a loaded machine: its warning of the machine's kind, then those of the run's.
inline RunRecord overloaded_pass_record(const std::vector<std::string>& run_warnings) {
    RunRecord record = warned_pass_record();
    record.warnings.clear();
    record.warn(std::string(overload_warning), WarningKind::machine);
    for (const std::string& warning : run_warnings) record.warn(warning);
    return record;
}

// A lost message in an explored run, with its own plim path, a step before the listener's
// start, a truncated tail, one with terminal colours and XML's special characters, and an
// empty one.
inline RunRecord failed_record() {
    using std::chrono::microseconds;
    RunRecord record;
    record.plim_path = "/opt/case/plim";
    record.set("delivered_by", {});
    record.set("stream_count", std::uint64_t{0});
    record.set("hook_count", std::uint64_t{0});
    record.timeline = {{microseconds(-1'200), "home", "created"},
                       {microseconds(0), "listener", "started pid 4242"},
                       {microseconds(512'345), "send", "exited 0"},
                       {microseconds(563'000), "hook-check", "exited 0"}};
    record.error_outputs = {
        {"listener",
         "Traceback (most recent call last):\n  File \"plim\", line 3\nValueError: boom\n", true},
        {"send", "\x1b[31merror\x1b[0m <&> \x01 ]]>", false},
        {"hook-check", "", false}};
    record.warnings = {"the listener exited by itself before the stop (exit status 1)"};
    record.seed = 18121093538032485797u;  // above 2^53: a double would round it
    record.schedule = "hook-check before the listener's claim";
    return record;
}

}  // namespace torvik::demo
